// The statistics and log routes against the real web server and agent in
// test mode, which read the logs the test writes into the sites' folders.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "base/json.h"
#include "hosting/hostagent/logstats/log_fixture.h"
#include "hosting/hostagent/logstats/stats_records.h"
#include "support/panel_for_cases.h"

namespace {

using logstats_test::Hit;
using logstats_test::line;
using testenv::PanelProcess;
namespace json = base::json;

// Writes log files into the sites' folders and checks what the statistics, log and overview routes
// make of them. Small builders turn a path, agent and status into log lines stamped with the
// current time, and the fixture puts them where the agent reads. Replies are decoded into structs
// that hold the agent's and the store's own record types. Logs have to be written before the first
// request for a site's figures, because the agent keeps them for a while; for the same reason each
// case gets its own agent.
struct StatsReply {
  hostagent::DomainStats stats;
  hostagent::Usage usage;
  store::Domain domain;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("stats", &StatsReply::stats), json::field("usage", &StatsReply::usage),
                      json::field("domain", &StatsReply::domain)};
  }
};

// Optional, so that a reply without the list can be told from one with an empty list.
struct SummaryReply {
  std::optional<std::vector<hostagent::Summary>> domains;
  static constexpr auto jsonFields() { return std::tuple{json::field("domains", &SummaryReply::domains)}; }
};

template <class T>
T decoded(const testenv::HttpReply& r) {
  T out{};
  // Not fatal: after a failed decode the caller gets whatever was filled in, and the body is
  // printed with the failure.
  EXPECT_FALSE(json::Unmarshal(r.body, out)) << r.body;
  return out;
}

// Lines of now: they fall on today's date whatever the zone.
std::string hits(const std::vector<Hit>& list) {
  std::string text;
  // Taken by value, as the time is overwritten and the caller's list is const.
  for (Hit h : list) {
    h.at = static_cast<int64_t>(::time(nullptr));
    text += line(h);
  }
  return text;
}

// Defaults come from a fresh Hit, so a case names only what differs from an ordinary successful
// request.
Hit page(const std::string& path, const std::string& agent = Hit().agent, int status = 200) {
  Hit h;
  h.request = "GET " + path + " HTTP/1.1";
  h.agent = agent;
  h.status = status;
  return h;
}

class StatsRoutesE2E : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { panels_.stop(); }
  void SetUp() override {
    c = p.loggedIn();
    for (const char* name : {"web.test", "other.test"}) {
      auto made = c->post("/api/domains", std::string(R"({"domain":")") + name + R"(","php":"8.2"})");
      ASSERT_EQ(made.status, 201) << made.body;
    }
  }
  std::string logs(const std::string& site) { return p.dir().sub("www/" + site + "/logs"); }
  void write(const std::string& site, const std::string& name, const std::string& text) {
    // A fatal failure ends only this helper, before the file is written; the test itself goes on.
    ASSERT_FALSE(base::MkdirAll(logs(site), 0755));
    testenv::WriteText(logs(site) + "/" + name, text);
  }

  // The agent keeps each site's figures for minutes: a new one per case.
  static testenv::PanelForCases panels_;
  PanelProcess& p = panels_.next();
  std::unique_ptr<testenv::HttpClient> c;
};
// The first two arguments stay at their defaults; only the third, one agent per case, matters
// here.
testenv::PanelForCases StatsRoutesE2E::panels_({}, {}, testenv::PanelForCases::Agent::PerCase);

TEST_F(StatsRoutesE2E, SiteStatisticsWithUsageAndTheStoredRecord) {
  // Six lines here and one in the packed file make 7 requests. Page views are 3: "/" twice and
  // "/older". The stylesheet, the bot, the 404 and the 500 do not count as views.
  write("web.test", "access.log",
        hits({page("/"), page("/"), page("/style.css"), page("/gone", Hit().agent, 404),
              page("/", "Mozilla/5.0 (compatible; Googlebot/2.1)"), page("/fail", Hit().agent, 500)}));
  logstats_test::writeGz(logs("web.test") + "/access.log.2.gz", hits({page("/older")}));

  auto r = c->get("/api/domains/web.test/stats?days=7");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  const auto s = decoded<StatsReply>(r);
  EXPECT_EQ(s.domain.Name, "web.test");
  EXPECT_EQ(s.domain.PHP, "8.2");
  EXPECT_EQ(s.stats.Domain, "web.test");
  // Asking for 7 days gives 7 entries, including days without a request.
  ASSERT_EQ(s.stats.Days.size(), 7u);
  const auto& t = s.stats.Total;
  EXPECT_EQ(t.Requests, 7);
  EXPECT_EQ(t.Pageviews, 3);
  EXPECT_EQ(t.Visitors, 1);
  EXPECT_EQ(t.Bots, 1);
  EXPECT_EQ(t.S4, 1);
  EXPECT_EQ(t.S5, 1);
  // The last entry is today, and each line was stamped with the current time, so it holds all 7
  // requests.
  EXPECT_EQ(s.stats.Days.back().Requests, 7);
  EXPECT_EQ(s.stats.Pages, (std::vector<hostagent::Count>{{"/", 2}, {"/older", 1}}));
  EXPECT_EQ(s.stats.NotFound, (std::vector<hostagent::Count>{{"/gone", 1}}));
  EXPECT_EQ(s.stats.Errors5xx, (std::vector<hostagent::Count>{{"/fail", 1}}));
  EXPECT_EQ(s.stats.BotNames, (std::vector<hostagent::Count>{{"Googlebot", 1}}));
  EXPECT_EQ(s.stats.LogFiles, 2);
  struct stat st;
  ASSERT_EQ(::stat((logs("web.test") + "/access.log").c_str(), &st), 0);
  const int64_t logBytes = static_cast<int64_t>(st.st_size);
  ASSERT_EQ(::stat((logs("web.test") + "/access.log.2.gz").c_str(), &st), 0);
  // Usage is the size on disk, so the packed log counts with its packed bytes. The sum must match
  // exactly, which means nothing else lies in the folder.
  EXPECT_EQ(s.usage.Logs, logBytes + static_cast<int64_t>(st.st_size));
  EXPECT_GT(s.usage.Public, 0) << "the welcome page";
  EXPECT_EQ(s.usage.Total, s.usage.Public + s.usage.Logs + s.usage.Tmp);

  // 14 is a valid number but still falls back to 30, as do text and "7x" with its trailing letter.
  // "%2B7" decodes to "+7" and is read as 7.
  struct Case {
    const char* query;
    size_t days;
  } cases[] = {{"?days=1", 1}, {"?days=30", 30}, {"?days=14", 30}, {"", 30}, {"?days=abc", 30}, {"?days=7x", 30},
               {"?days=%2B7", 7}};
  for (const auto& cs : cases) {
    auto q = c->get(std::string("/api/domains/web.test/stats") + cs.query);
    ASSERT_EQ(q.status, 200) << cs.query;
    EXPECT_EQ(decoded<StatsReply>(q).stats.Days.size(), cs.days) << cs.query;
  }

  // The disk is measured again only with fresh=1.
  write("web.test", "big.log", std::string(4096, 'x'));
  // "true" does not count as 1, so the earlier figure comes back although big.log is already
  // there.
  EXPECT_EQ(decoded<StatsReply>(c->get("/api/domains/web.test/stats?days=7&fresh=true")).usage.Logs,
            s.usage.Logs);
  // Now the 4096 bytes of big.log are added, though its name is none of the usual logs.
  EXPECT_EQ(decoded<StatsReply>(c->get("/api/domains/web.test/stats?days=7&fresh=1")).usage.Logs,
            s.usage.Logs + 4096);

  auto missing = c->get("/api/domains/nope.test/stats");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(testenv::ErrorOf(missing), "Domain nicht gefunden");
  EXPECT_EQ(p.client()->get("/api/domains/web.test/stats").status, 401);
}

TEST_F(StatsRoutesE2E, LogTailByKeyAndLineCount) {
  std::string text;
  // More lines than the largest count asked for below that is honoured, 1000, so the file never
  // runs short.
  for (int i = 1; i <= 1200; ++i) text += "[error] " + std::to_string(i) + "\n";
  write("web.test", "error.log", text);
  // The tail comes without a final newline, so one is added: "a\nb" has one newline and two lines.
  const auto lineCount = [](const std::string& log) { return std::count(log.begin(), log.end(), '\n') + 1; };
  struct TailReply {
    std::string log, file;
    std::optional<int64_t> size;
    std::optional<std::string> modified;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("log", &TailReply::log), json::field("file", &TailReply::file),
                        json::field("size", &TailReply::size), json::field("modified", &TailReply::modified)};
    }
  };
  // A count out of range gives the default 200 and is not cut to the nearest limit: 5000 yields
  // 200, not 1000.
  struct Case {
    const char* query;
    long lines;
  } cases[] = {{"", 200}, {"?lines=0", 200}, {"?lines=-5", 200}, {"?lines=5000", 200}, {"?lines=x", 200},
               {"?lines=100", 100}, {"?lines=1000", 1000}};
  for (const auto& cs : cases) {
    auto r = c->get(std::string("/api/domains/web.test/logs/error") + cs.query);
    ASSERT_EQ(r.status, 200) << cs.query << r.body;
    const auto t = decoded<TailReply>(r);
    EXPECT_EQ(lineCount(t.log), cs.lines) << cs.query;
    // The text after the last newline is the last line written, so the tail is taken from the end
    // of the file.
    EXPECT_EQ(t.log.substr(t.log.rfind('\n') + 1), "[error] 1200");
    EXPECT_EQ(t.file, logs("web.test") + "/error.log");
    // The size is that of the whole file, not of the part returned.
    EXPECT_EQ(t.size, static_cast<int64_t>(text.size()));
    EXPECT_TRUE(t.modified.has_value());
  }

  const auto php = decoded<TailReply>(c->get("/api/domains/web.test/logs/php"));
  EXPECT_EQ(php.log, "");
  EXPECT_EQ(php.file, logs("web.test") + "/php-error.log");
  EXPECT_FALSE(php.size.has_value()) << "a file that does not exist yet";

  // The logs folder exists as soon as the site is created; nothing was written into it here.
  ASSERT_EQ(::symlink("/etc/passwd", (logs("other.test") + "/php-error.log").c_str()), 0);
  const auto linked = decoded<TailReply>(c->get("/api/domains/other.test/logs/php"));
  // The notice takes the place of the log text and the size stays unset, so nothing about the
  // link's target is returned.
  EXPECT_EQ(linked.log, "Keine reguläre Datei (z. B. Verknüpfung) – wird aus Sicherheitsgründen nicht angezeigt.");
  EXPECT_EQ(linked.file, logs("other.test") + "/php-error.log");
  EXPECT_FALSE(linked.size.has_value());

  // The route takes a key such as "access" or "error", not a file name.
  auto wrongKey = c->get("/api/domains/web.test/logs/access.log");
  EXPECT_EQ(wrongKey.status, 400);
  EXPECT_EQ(testenv::ErrorOf(wrongKey), "ungültige Anfrage");
  auto missing = c->get("/api/domains/nope.test/logs/access");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(testenv::ErrorOf(missing), "Domain nicht gefunden");
}

TEST_F(StatsRoutesE2E, OverviewOfAllSitesInStoreOrder) {
  write("web.test", "access.log", hits({page("/"), page("/a"), page("/b", Hit().agent, 503)}));
  write("other.test", "access.log", hits({page("/")}));
  auto r = c->get("/api/stats/domains");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto list = decoded<SummaryReply>(r).domains;
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // web.test was created first, yet other.test leads: the list follows the store, not the order of
  // creation.
  EXPECT_EQ((*list)[0].Domain, "other.test");
  EXPECT_EQ((*list)[0].Today, 1);
  EXPECT_EQ((*list)[1].Domain, "web.test");
  // Today counts page views, not requests: of the three requests the one answered with 503 is left
  // out.
  EXPECT_EQ((*list)[1].Today, 2);
  EXPECT_EQ((*list)[1].Pageviews, 2);
  EXPECT_EQ((*list)[1].Requests, 3);
  EXPECT_EQ((*list)[1].Errors, 1);
  EXPECT_EQ((*list)[1].Visitors, 1);
  EXPECT_GT((*list)[1].Disk, 0);
}

// Uses no fixture, because its SetUp would create two sites. The list must be [] and not null.
TEST(StatsRoutesEmptyE2E, NoSitesGiveAnEmptyOverview) {
  PanelProcess p;
  auto r = p.loggedIn()->get("/api/stats/domains");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"domains\":[]}\n");
}

}  // namespace
