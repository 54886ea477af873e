// Two creations of one name at the same moment, the first held up in the
// agent while the second arrives: the second is refused as a duplicate
// without reaching the agent, and the store keeps one record.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/hosting_router.h"

namespace hostweb {
namespace {

struct Case {
  std::string name;
  std::string action;  // the agent's creating action
  std::string firstTarget, secondTarget, body;
  std::string duplicate;  // the refusal of the second
  std::function<int(const store::Data&)> records;
};

TEST(NameClaims, OfTwoSimultaneousCreationsOfOneNameOnlyOneReachesTheAgent) {
  auto& a = testenv::HostingAgent();
  const std::vector<Case> cases = {
      {"database", "db.create", "/api/databases", "/api/databases",
       R"({"name":"shop_db","password":"Geheim-12345-xyz"})", "Datenbank shop_db existiert bereits",
       [](const store::Data& d) { return static_cast<int>(d.DBs.size()); }},
      {"account login on two sites", "ftp.account", "/api/domains/a.de/accounts", "/api/domains/b.de/accounts",
       R"({"name":"web","folder":"","sftp":true,"new":true})", "den Zugang f_web gibt es schon",
       [](const store::Data& d) {
         int n = 0;
         for (const auto& site : d.Domains) n += static_cast<int>(site.Accounts.size());
         return n;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.reset();
    ASSERT_FALSE(a.st().Update([](store::Data& d) {
      d.Domains.clear();
      for (const char* name : {"a.de", "b.de"}) {
        store::Domain site;
        site.Name = name;
        site.SFTP = true;
        d.Domains.push_back(site);
      }
      d.DBs.clear();
      return base::Error();
    }));
    testenv::HostingSession();

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    a.answer(c.action, [&, released](const std::string&) {
      // The first call waits until the test lets it go, as a slow server would.
      if (calls++ == 0) released.wait_for(std::chrono::seconds(10));
      return base::Result<base::json::Raw>(base::json::Raw("{}"));
    });
    std::future<testenv::HandlerReply> first =
        std::async(std::launch::async, [&] { return testenv::ServeHosting("POST", c.firstTarget, c.body); });
    for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(calls, 1) << "the first creation did not reach the agent";

    const testenv::HandlerReply second = testenv::ServeHosting("POST", c.secondTarget, c.body);
    release.set_value();
    const testenv::HandlerReply won = first.get();

    EXPECT_EQ(won.status / 100, 2) << won.body;
    EXPECT_EQ(second.status, 400) << second.body;
    EXPECT_NE(second.body.find(c.duplicate), std::string::npos) << second.body;
    EXPECT_EQ(calls, 1) << "the second creation reached the agent";
    int records = 0;
    a.st().View([&](const store::Data& d) { records = c.records(d); });
    EXPECT_EQ(records, 1);

    // Once stored, the name is refused by the store's record, and the claim is gone.
    const testenv::HandlerReply again = testenv::ServeHosting("POST", c.secondTarget, c.body);
    EXPECT_EQ(again.status, 400) << again.body;
  }
}

}  // namespace
}  // namespace hostweb
