// stats.domain, stats.summary and logs.tail as the agent answers them, in
// test mode (which reads whatever logs and folders exist).
#include "hosting/hostagent/logstats/stats_actions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/json.h"
#include "hosting/hostagent/init.h"
#include "hosting/hostagent/logstats/log_fixture.h"
#include "hosting/hostagent/logstats/stats_records.h"
#include "support/agent_call.h"

namespace {

using logstats_test::Hit;
using logstats_test::line;
namespace json = base::json;

// The shape of a stats.domain answer; jsonFields ties each JSON name to the member that reply
// fills.
struct DomainReply {
  hostagent::DomainStats stats;
  hostagent::Usage usage;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("stats", &DomainReply::stats), json::field("usage", &DomainReply::usage)};
  }
};

struct TailReply {
  std::string log, file;
  // Optional, so that a file of size 0 can be told from one for which no size was sent.
  std::optional<int64_t> size;
  std::optional<std::string> modified;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("log", &TailReply::log), json::field("file", &TailReply::file),
                      json::field("size", &TailReply::size), json::field("modified", &TailReply::modified)};
  }
};

class StatsActions : public logstats_test::LogSite {
 protected:
  void SetUp() override {
    // The base goes first: the web root and the zone must be in the environment, like the test
    // mode set next, before Init runs.
    LogSite::SetUp();
    ::setenv("PANEL_DRYRUN", "1", 1);
    hostagent::Init();
  }
  void TearDown() override {
    ::unsetenv("PANEL_DRYRUN");
    LogSite::TearDown();
  }
  // Every hit carries the present time, so it falls within the shortest period too. All share the
  // default address and agent and thus count as one visitor.
  static std::string hits(int n, const std::string& request = "GET / HTTP/1.1") {
    std::string text;
    for (int i = 0; i < n; ++i) {
      Hit h;
      h.at = static_cast<int64_t>(::time(nullptr));
      h.request = request;
      text += line(h);
    }
    return text;
  }
  template <class T>
  T reply(const std::string& action, const std::string& params) {
    // Failures are reported with EXPECT, since gtest's ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    auto r = testenv::callAction(action, params);
    EXPECT_FALSE(r.err) << action << " " << params << ": " << r.err.text();
    T out{};
    EXPECT_FALSE(json::Unmarshal(r.value.text, out)) << r.value.text;
    return out;
  }
};

TEST_F(StatsActions, DomainAnswersStatisticsAndUsageForOneSevenOrThirtyDays) {
  writeLog("access.log", hits(3), "act-a.example");
  struct Case {
    // Raw JSON text rather than a number, so that null can be sent as well.
    std::string days;
    size_t want;
  } cases[] = {{"1", 1}, {"7", 7}, {"30", 30}, {"14", 30}, {"0", 30}, {"-7", 30}, {"null", 30}};
  // Only 1, 7 and 30 are taken as they are; everything else becomes 30. The three hits are of
  // today, so the total is the same for each period.
  for (const auto& c : cases) {
    const auto r = reply<DomainReply>("stats.domain", R"({"domain":"act-a.example","days":)" + c.days + "}");
    EXPECT_EQ(r.stats.Days.size(), c.want) << "days " << c.days;
    EXPECT_EQ(r.stats.Total.Requests, 3) << "days " << c.days;
    EXPECT_EQ(r.stats.Domain, "act-a.example");
    // The times in the lines have a fixed width, so newly made hits have the same size as those
    // written before, even if the clock has moved on.
    EXPECT_EQ(r.usage.Logs, static_cast<int64_t>(hits(3).size()));
  }
  // Leaving days out gives 30 just as null does.
  const auto absent = reply<DomainReply>("stats.domain", R"({"domain":"act-a.example"})");
  EXPECT_EQ(absent.stats.Days.size(), 30u);

  // Capitals, a path that climbs out of the web root and an empty name are all refused with the
  // same message.
  for (const char* bad : {R"({"domain":"Act-A.example","days":7})", R"({"domain":"../etc","days":7})",
                          R"({"domain":"","days":7})"}) {
    auto r = testenv::callAction("stats.domain", bad);
    ASSERT_TRUE(r.err) << bad;
    EXPECT_EQ(r.err.text(), "ungültiger Domainname");
  }
}

TEST_F(StatsActions, DomainMeasuresTheDiskAgainOnlyWhenFresh) {
  writeLog("access.log", "x\n", "act-b.example");
  EXPECT_EQ(reply<DomainReply>("stats.domain", R"({"domain":"act-b.example","days":1})").usage.Logs, 2);
  writeLog("access.log", "xyz\n", "act-b.example");
  // The log now has 4 bytes, but without "fresh" the stored 2 is answered.
  EXPECT_EQ(reply<DomainReply>("stats.domain", R"({"domain":"act-b.example","days":1})").usage.Logs, 2);
  EXPECT_EQ(reply<DomainReply>("stats.domain", R"({"domain":"act-b.example","days":1,"fresh":true})").usage.Logs, 4);
}

TEST_F(StatsActions, SummaryListsValidSitesInTheirOrder) {
  // Three requests, of which the .png is no page view.
  writeLog("access.log", hits(2) + hits(1, "GET /x.png HTTP/1.1"), "sum-b.example");
  writeLog("access.log", hits(1), "sum-a.example");
  Hit failed;
  failed.at = static_cast<int64_t>(::time(nullptr));
  failed.status = 503;
  // The failure stands in a rotated log and still has to count for the site.
  writeLog("access.log.1", line(failed), "sum-a.example");
  const auto list = reply<std::vector<hostagent::Summary>>(
      "stats.summary", R"({"domains":["sum-b.example","not a name","sum-a.example","sum-empty.example"]})");
  // Four names were sent: the invalid one is dropped without an error, and the others keep the
  // order of the request instead of being sorted.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Domain, "sum-b.example");
  // Today leaves out the .png like Pageviews does, while Requests and Bytes include it.
  EXPECT_EQ(list[0].Today, 2);
  EXPECT_EQ(list[0].Pageviews, 2);
  EXPECT_EQ(list[0].Visitors, 1);
  EXPECT_EQ(list[0].Requests, 3);
  EXPECT_EQ(list[0].Errors, 0);
  EXPECT_EQ(list[0].Bytes, 3 * 512);
  EXPECT_GT(list[0].Disk, 0);
  EXPECT_EQ(list[1].Domain, "sum-a.example");
  EXPECT_EQ(list[1].Requests, 2);
  EXPECT_EQ(list[1].Errors, 1);
  // A valid name without any folder stays in the list, with zeros.
  EXPECT_EQ(list[2].Domain, "sum-empty.example");
  EXPECT_EQ(list[2].Requests, 0);
  EXPECT_EQ(list[2].Disk, 0);

  auto none = testenv::callAction("stats.summary", R"({"domains":[]})");
  ASSERT_FALSE(none.err);
  // An empty list has to arrive as an empty array, not as null.
  EXPECT_EQ(none.value.text, "[]");
}

TEST_F(StatsActions, TailOfTheLogsByKey) {
  const std::string site = "tail.example";
  const std::string dirPath = logs(site);
  std::string text;
  // More lines than the 1000 of the largest request below, so that each answer is really cut.
  for (int i = 1; i <= 1500; ++i) text += "line " + std::to_string(i) + "\n";
  writeLog("access.log", text, site);
  // Without a newline rfind gives npos, and npos + 1 wraps to 0, so a single line is returned
  // whole.
  const auto lastOf = [](const std::string& log) { return log.substr(log.rfind('\n') + 1); };
  // The tail comes without a final newline, so the lines are one more than the newlines; an empty
  // text has none.
  const auto count = [](const std::string& log) { return log.empty() ? 0 : std::count(log.begin(), log.end(), '\n') + 1; };
  struct Case {
    std::string lines;
    long want;
  } cases[] = {{"0", 200}, {"-5", 200}, {"5000", 200}, {"null", 200}, {"1", 1}, {"300", 300}, {"1000", 1000}};
  // Zero, negative, null and 5000 all fall back to 200, so a number that is too large is replaced
  // by the default and not lowered to 1000.
  for (const auto& c : cases) {
    const auto r =
        reply<TailReply>("logs.tail", R"({"domain":"tail.example","log":"access","lines":)" + c.lines + "}");
    EXPECT_EQ(count(r.log), c.want) << "lines " << c.lines;
    EXPECT_EQ(lastOf(r.log), "line 1500");
    EXPECT_EQ(r.file, dirPath + "/access.log");
    // The size is that of the whole file, not of the lines shown.
    EXPECT_EQ(r.size, static_cast<int64_t>(text.size()));
    ASSERT_TRUE(r.modified.has_value());
    auto when = base::Time::ParseRFC3339(*r.modified);
    ASSERT_FALSE(when.err) << *r.modified;
    struct stat st;
    ASSERT_EQ(::stat((dirPath + "/access.log").c_str(), &st), 0);
    // Compared as Unix seconds, so neither the zone nor a fraction in the answered text matters.
    EXPECT_EQ(when.value.Unix(), st.st_mtim.tv_sec);
  }

  // The PHP log is missing, the error log empty.
  writeLog("error.log", "", site);
  const auto missing = reply<TailReply>("logs.tail", R"({"domain":"tail.example","log":"php"})");
  EXPECT_EQ(missing.log, "");
  // The path is answered even when there is no file at it.
  EXPECT_EQ(missing.file, dirPath + "/php-error.log");
  EXPECT_FALSE(missing.size.has_value());
  EXPECT_FALSE(missing.modified.has_value());
  const auto empty = reply<TailReply>("logs.tail", R"({"domain":"tail.example","log":"error"})");
  EXPECT_EQ(empty.log, "");
  EXPECT_EQ(empty.size, 0) << "an empty file has its size";
  EXPECT_TRUE(empty.modified.has_value());

  // The log is chosen by key, so even the real file name is refused. A bad domain gets the same
  // message as a bad key.
  for (const char* bad : {R"({"domain":"tail.example","log":"access.log"})", R"({"domain":"tail.example","log":""})",
                          R"({"domain":"tail.example","log":"cron"})", R"({"domain":"TAIL.example","log":"access"})"}) {
    auto r = testenv::callAction("logs.tail", bad);
    ASSERT_TRUE(r.err) << bad;
    EXPECT_EQ(r.err.text(), "ungültige Anfrage");
  }
}

TEST_F(StatsActions, TailShowsNoLinkOrOtherSpecialFile) {
  const std::string site = "tail-link.example";
  const std::string dirPath = logs(site);
  // Lies outside the site's folder; its text must not show up in the answer.
  testenv::WriteText(dir.sub("secret"), "geheim\n");
  ASSERT_EQ(::symlink(dir.sub("secret").c_str(), (dirPath + "/error.log").c_str()), 0);
  // An ordinary open of a FIFO for reading waits for a writer, and none ever comes here, so the
  // action must answer without waiting for one.
  ASSERT_EQ(::mkfifo((dirPath + "/php-error.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dirPath + "/access.log").c_str(), 0755), 0);
  for (const char* key : {"error", "php", "access"}) {
    const auto r = reply<TailReply>("logs.tail", std::string(R"({"domain":"tail-link.example","log":")") + key + "\"}");
    EXPECT_EQ(r.log, "Keine reguläre Datei (z. B. Verknüpfung) – wird aus Sicherheitsgründen nicht angezeigt.") << key;
    EXPECT_NE(r.file.find(dirPath + "/"), std::string::npos) << key;
    EXPECT_FALSE(r.size.has_value()) << key;
    EXPECT_FALSE(r.modified.has_value()) << key;
  }
  // A logs folder that is a link of someone other than root is not read either.
  const std::string other = "tail-moved.example";
  const std::string link = dir.sub("www/" + other + "/logs");
  // Only the site folder is made, since symlink fails if logs already exists.
  ASSERT_FALSE(base::MkdirAll(dir.sub("www/" + other), 0755));
  ASSERT_EQ(::symlink(dirPath.c_str(), link.c_str()), 0);
  // Under root the new link would belong to root, so it is given to another user. lchown changes
  // the link itself and not the folder behind it. For any other user the link already has a
  // foreign owner.
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  }
  const auto r = reply<TailReply>("logs.tail", R"({"domain":"tail-moved.example","log":"error"})");
  // An empty text, and not the message for special files, shows that the folder link was not
  // followed.
  EXPECT_EQ(r.log, "") << "through the link the error log would be the refused link above";
  EXPECT_EQ(r.file, link + "/error.log");
}

}  // namespace
