#include "web/snapshot_memo.h"

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/testenv.h"

namespace {

TEST(SnapshotMemo, MadeOncePerStoreVersionAndAgainAfterEveryChange) {
  testenv::TempDir dir;
  auto opened = store::Store::Open(dir.path());
  ASSERT_FALSE(opened.err) << opened.err.text();
  store::Store& st = *opened.value;
  web::SnapshotMemo memo;
  int made = 0;
  auto names = [&made](const store::Data& d) {
    ++made;
    std::string out;
    for (const auto& site : d.Domains) out += site.Name + ";";
    return out;
  };
  auto add = [&st](const std::string& name) {
    return st.Update([&](store::Data& d) {
      store::Domain site;
      site.Name = name;
      d.Domains.push_back(site);
      return base::Error();
    });
  };

  EXPECT_EQ(*memo.get(st, names), "");
  EXPECT_EQ(*memo.get(st, names), "");
  EXPECT_EQ(made, 1);

  ASSERT_FALSE(add("a.test"));
  EXPECT_EQ(*memo.get(st, names), "a.test;");
  ASSERT_FALSE(add("b.test"));
  EXPECT_EQ(*memo.get(st, names), "a.test;b.test;");
  EXPECT_EQ(made, 3);

  // A refused change publishes nothing: the held text stays good.
  EXPECT_TRUE(st.Update([](store::Data& d) {
    d.Domains.clear();
    return base::Error("nein");
  }));
  EXPECT_EQ(*memo.get(st, names), "a.test;b.test;");
  EXPECT_EQ(made, 3);

  // A change elsewhere in the document is a new version all the same.
  ASSERT_FALSE(st.Update([](store::Data& d) {
    d.Domains[0].PHP = "8.3";
    return base::Error();
  }));
  auto text = memo.get(st, names);
  EXPECT_EQ(made, 4);

  // A text handed out stays whole while a later version replaces it.
  ASSERT_FALSE(add("c.test"));
  EXPECT_EQ(*memo.get(st, names), "a.test;b.test;c.test;");
  EXPECT_EQ(*text, "a.test;b.test;");
}

}  // namespace
