// The vendor's news in the store: what a refresh replaces and keeps, the
// read state per user, and the replies of the two news routes.
#include <gtest/gtest.h>

#include "base/json.h"
#include "vendor_env.h"

namespace {

namespace json = base::json;
using vendortest::VendorTest;

// Drives the news refresh and the two news handlers in-process and checks both the replies and the
// stored read marks. A test sets the vendor's answer with serveFeed, pulls it into the store with
// server->fetchNews, then looks at it through news or read, which run a handler as the given user
// and decode its reply. A changed feed shows up only after the next fetchNews, so the order of
// these calls matters. A mark is stored under user|id, and its value is the state the item had
// when it was read.
struct Item {
  std::string ID, Kind, Prio, Title, ResolvedAt, ImageID;
  bool Read = false;
  bool Resolved = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &Item::ID),          json::field("kind", &Item::Kind),
                      json::field("prio", &Item::Prio),      json::field("title", &Item::Title),
                      json::field("read", &Item::Read),      json::field("resolved", &Item::Resolved),
                      json::field("resolved_at", &Item::ResolvedAt), json::field("image_id", &Item::ImageID)};
  }
};

struct News {
  std::vector<Item> Items;
  // No reply can count to -1, so a member left unfilled is not mistaken for zero unread items.
  int64_t Unread = -1;
  std::vector<Item> Popup;
  std::string Site;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("items", &News::Items), json::field("unread", &News::Unread),
                      json::field("popup", &News::Popup), json::field("site", &News::Site)};
  }
};

// Joining in reply order lets one comparison check both which items came and their order: b, a, c
// give "b,a,c", and no items give "".
std::string ids(const std::vector<Item>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i.ID;
  return out;
}

// The arguments are pasted in without escaping, so they must hold no quotes or backslashes. An
// open item has no resolved_at member at all.
std::string item(const std::string& id, const std::string& kind, const std::string& prio, bool resolved = false) {
  return R"({"id":")" + id + R"(","created":"2026-12-01T10:00:00Z","updated":"2026-12-02T10:00:00Z","product":"hosting","kind":")" +
         kind + R"(","prio":")" + prio + R"(","title":"Titel )" + id + R"(","text":"Text","resolved":)" +
         (resolved ? "true" : "false") +
         (resolved ? R"(,"resolved_at":"2026-12-03T08:00:00Z")" : "") + "}";
}

std::string newsFeed(const std::vector<std::string>& items) {
  std::string out = R"({"news":[)";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

class NewsTest : public VendorTest {
 protected:
  void serveFeed(const std::vector<std::string>& items) { vendor.answer("/api/v1/news", 200, newsFeed(items)); }
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one; after a failure the caller goes on with whatever was decoded.
  News news(const std::string& user) {
    auto r = run(&web::Server::getNews, user);
    EXPECT_EQ(r.status, 200) << r.body;
    News n;
    EXPECT_FALSE(json::Unmarshal(r.body, n)) << r.body;
    return n;
  }
  // The reply to a read is the whole news list after marking, so callers can check Unread and
  // Popup without asking again. The body must not be empty, or run would send a GET.
  News read(const std::string& user, const std::string& body) {
    auto r = run(&web::Server::readNews, user, body);
    EXPECT_EQ(r.status, 200) << r.body;
    News n;
    EXPECT_FALSE(json::Unmarshal(r.body, n)) << r.body;
    return n;
  }
  // The map is copied inside the callback, so the result no longer depends on the store's view.
  std::map<std::string, std::string> marks() {
    std::map<std::string, std::string> m;
    st->View([&](const store::Data& d) { m = d.NewsRead; });
    return m;
  }
};

TEST_F(NewsTest, RefreshKeepsTheVendorsOrderAndAskForTheEdition) {
  serveFeed({item("b", "news", "low"), item("a", "problem", "high"), item("c", "image", "")});
  ASSERT_FALSE(server->fetchNews());
  EXPECT_EQ(vendor.requests(), std::vector<std::string>{"/api/v1/news?product=hosting"});
  News n = news("admin");
  EXPECT_EQ(ids(n.Items), "b,a,c");
  EXPECT_EQ(n.Unread, 3);
  // Only "a" pops up: it is unread and of high priority, while "b" is low and "c" has none.
  EXPECT_EQ(ids(n.Popup), "a");
  EXPECT_EQ(n.Site, vendor.baseURL());
  auto r = run(&web::Server::getNews, "admin");
  // Searched in the raw text, because Item has no such member and decoding would hide it.
  EXPECT_EQ(r.body.find("\"product\""), std::string::npos) << "the edition is not passed on: " << r.body;
  // The feed gave no resolved_at for this open item, so the reply carries the zero time.
  EXPECT_EQ(n.Items[0].ResolvedAt, "0001-01-01T00:00:00Z");
}

TEST_F(NewsTest, AFailedRefreshKeepsNewsAndReadMarks) {
  serveFeed({item("a", "news", "high")});
  ASSERT_FALSE(server->fetchNews());
  // Read before the failures, so that an unread count of 0 below proves the mark was kept.
  read("admin", R"({"id":"a"})");
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // "" for any
  } cases[] = {
      {"server error", 500, newsFeed({}), "HTTP Internal Server Error"},
      {"not found", 404, newsFeed({}), "HTTP Not Found"},
      {"not JSON", 200, "<html>", ""},
  };
  // The 500 and 404 answers carry a valid but empty feed: a refresh that looked only at the body
  // would drop "a" and its mark.
  for (const auto& c : cases) {
    vendor.answer("/api/v1/news", c.status, c.body);
    base::Error e = server->fetchNews();
    ASSERT_TRUE(e) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(e.text(), c.error) << c.name;
    }
    News n = news("admin");
    EXPECT_EQ(ids(n.Items), "a") << c.name;
    EXPECT_EQ(n.Unread, 0) << c.name;
  }
}

TEST_F(NewsTest, AnItemTheVendorDropsTakesEveryUsersMarkWithIt) {
  serveFeed({item("a", "news", "low"), item("b", "news", "low")});
  ASSERT_FALSE(server->fetchNews());
  read("admin", R"({"all":true})");
  read("anna", R"({"id":"a"})");
  ASSERT_FALSE(st->Update([](store::Data& d) {
    d.NewsRead["ohne-strich"] = "open";  // not a user|id key: not ours to judge
    return base::Error();
  }));
  serveFeed({item("b", "news", "low")});
  ASSERT_FALSE(server->fetchNews());
  // Item "a" left the feed, so admin|a and anna|a are gone, while admin|b stays because "b" is
  // still served.
  EXPECT_EQ(marks(), (std::map<std::string, std::string>{{"admin|b", "open"}, {"ohne-strich", "open"}}));
  serveFeed({item("a", "news", "low"), item("b", "news", "low")});
  ASSERT_FALSE(server->fetchNews());
  // Anna had read only "a", and that mark went with the item, so both items count.
  EXPECT_EQ(news("anna").Unread, 2) << "an item that comes back is unread again";
}

TEST_F(NewsTest, AProblemReadWhileOpenIsUnreadAgainOnceResolved) {
  serveFeed({item("p", "problem", "high"), item("n", "news", "low")});
  ASSERT_FALSE(server->fetchNews());
  News after = read("admin", R"({"id":"p"})");
  EXPECT_EQ(after.Unread, 1);
  EXPECT_TRUE(after.Popup.empty());
  serveFeed({item("p", "problem", "high", true), item("n", "news", "low")});
  ASSERT_FALSE(server->fetchNews());
  News n = news("admin");
  // The mark still says "open" while the problem is now resolved, so "p" counts as unread next to
  // "n".
  EXPECT_EQ(n.Unread, 2);
  EXPECT_EQ(ids(n.Popup), "p");
  EXPECT_FALSE(n.Items[0].Read);
  EXPECT_TRUE(n.Items[0].Resolved);
  EXPECT_EQ(n.Items[0].ResolvedAt, "2026-12-03T08:00:00Z");
  EXPECT_EQ(read("admin", R"({"id":"p"})").Unread, 1);
  // Reading again overwrites the value under the same key.
  EXPECT_EQ(marks().at("admin|p"), "resolved");
  // Only problems have a resolved state: a resolved flag on plain news
  // changes nothing.
  serveFeed({item("p", "problem", "high", true), item("n", "news", "low", true)});
  // The store still holds "n" without its flag here, so the mark is written as "open" before the
  // refresh brings the flag.
  read("admin", R"({"id":"n"})");
  ASSERT_FALSE(server->fetchNews());
  EXPECT_EQ(marks().at("admin|n"), "open");
  EXPECT_EQ(news("admin").Unread, 0);
}

TEST_F(NewsTest, ReadingMarksOnlyTheCurrentUsersItems) {
  serveFeed({item("a", "news", "high"), item("b", "problem", "low"), item("c", "news", "high")});
  ASSERT_FALSE(server->fetchNews());
  News one = read("admin", R"({"id":"c"})");
  EXPECT_EQ(one.Unread, 2);
  // "c" has just been read and "b" is low, which leaves "a".
  EXPECT_EQ(ids(one.Popup), "a");
  EXPECT_EQ(read("admin", R"({"id":"gibt-es-nicht"})").Unread, 2) << "an unknown id changes nothing";
  EXPECT_EQ(marks().size(), 1u);
  News all = read("admin", R"({"all":true})");
  EXPECT_EQ(all.Unread, 0);
  EXPECT_TRUE(all.Popup.empty());
  for (const auto& i : all.Items) EXPECT_TRUE(i.Read) << i.ID;
  // Marks are keyed by user, so admin's reading leaves all three items unread for anna.
  News other = news("anna");
  EXPECT_EQ(other.Unread, 3);
  EXPECT_EQ(ids(other.Popup), "a,c");
}

TEST_F(NewsTest, AReadRequestThatIsNoObjectIsRefused) {
  serveFeed({item("a", "news", "low")});
  ASSERT_FALSE(server->fetchNews());
  // An array, an object cut short, and an object whose flag is text instead of a boolean.
  for (const std::string body : {"[1]", "{\"id\":", "{\"all\":\"ja\"}"}) {
    auto r = run(&web::Server::readNews, "admin", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"error":"ungültige Anfrage"})") << body;
  }
  EXPECT_TRUE(marks().empty());
}

}  // namespace
