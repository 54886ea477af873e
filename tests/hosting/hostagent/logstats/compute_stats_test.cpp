// Every figure of a site's statistics from small access logs in a fixed
// local zone and at a fixed time.
#include "hosting/hostagent/logstats/compute_stats.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

#include "base/json.h"
#include "hosting/hostagent/logstats/log_fixture.h"

namespace {

using hostagent::Count;
using hostagent::DomainStats;
using logstats_test::cet;
using logstats_test::Hit;
using logstats_test::line;

// 20 January 2024, 15:00 in Central Europe (+0100).
const int64_t kNow = cet(2024, 1, 20, 15);

// The agents decide how a hit is counted: the first is Firefox on a desktop, the second Safari on
// a smartphone, the third a bot that adds to requests but not to visitors or page views.
const char* kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
const char* kIPhone = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5) AppleWebKit/605.1.15 Version/17.5 Mobile/15E148 Safari/604.1";
const char* kGooglebot = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";

// Runs computeStats on logs written into the site's folder by the base fixture. The clock is
// pinned to kNow, so the days of a period are the same on each run.
class ComputeStats : public logstats_test::LogSite {
 protected:
  // The period is counted in days with today as the last one. The default piece of 32 MiB is
  // larger than the logs written here; tests of the parallel reader pass a small piece and more
  // threads.
  DomainStats compute(int days, unsigned threads = 1, int64_t pieceBytes = 32 << 20) {
    hostagent::statsOptions opt;
    opt.now = kNow;
    opt.threads = threads;
    opt.pieceBytes = pieceBytes;
    auto s = hostagent::computeStats("example.org", days, opt);
    // EXPECT rather than ASSERT, since an ASSERT may not be used in a function that returns a
    // value.
    EXPECT_FALSE(s.err) << s.err.text();
    return s.value;
  }
  // Sets the time alone. The other fields keep the fixture's defaults, among them the 512 bytes
  // that the byte sums below count on.
  static Hit at(int64_t t) {
    Hit h;
    h.at = t;
    return h;
  }
};

TEST_F(ComputeStats, OneLineCountsEveryFigureOfAPersonsPageView) {
  Hit h = at(cet(2024, 1, 20, 10, 15));
  h.request = "GET /a?b=1 HTTP/1.1";
  h.referrer = "https://other.example/x";
  h.agent = kFirefox;
  writeLog("access.log", line(h));
  const DomainStats s = compute(1);
  EXPECT_EQ(s.Domain, "example.org");
  ASSERT_EQ(s.Days.size(), 1u);
  const auto& d = s.Days[0];
  EXPECT_EQ(d.Date, "2024-01-20");
  EXPECT_EQ(d.Requests, 1);
  EXPECT_EQ(d.Bytes, 512);
  EXPECT_EQ(d.Pageviews, 1);
  EXPECT_EQ(d.Visitors, 1);
  EXPECT_EQ(d.S2, 1);
  EXPECT_EQ(d.Bots, 0);
  // The query is cut off, so /a?b=1 is listed as /a; the referrer likewise shrinks to its host.
  EXPECT_EQ(s.Pages, (std::vector<Count>{{"/a", 1}}));
  EXPECT_EQ(s.Browsers, (std::vector<Count>{{"Firefox", 1}}));
  EXPECT_EQ(s.Devices, (std::vector<Count>{{"Desktop", 1}}));
  EXPECT_EQ(s.Referrers, (std::vector<Count>{{"other.example", 1}}));
  EXPECT_EQ(s.Hours[10], 1);
  EXPECT_EQ(s.Total.Requests, 1);
  // The total has the same type as a day but spans the period, so its date stays empty.
  EXPECT_EQ(s.Total.Date, "");
  EXPECT_EQ(s.FirstDay, "2024-01-20");
  EXPECT_EQ(s.LogFiles, 1);
  EXPECT_EQ(s.Generated.Offset(), 3600) << "generated in the agent's local time";
}

TEST_F(ComputeStats, DaysOfThePeriodInLocalTime) {
  std::string log;
  const auto add = [&](int64_t t, const std::string& addr = "203.0.113.7") {
    Hit h = at(t);
    h.addr = addr;
    log += line(h);
  };
  add(cet(2024, 1, 13, 23, 59));  // the day before a 7-day period
  add(cet(2024, 1, 14, 0, 0));    // its first minute
  add(cet(2024, 1, 18, 9));
  add(cet(2024, 1, 18, 9, 5));  // the same visitor again that day
  add(cet(2024, 1, 18, 9, 6), "198.51.100.4");
  add(cet(2024, 1, 20, 9));     // the first visitor again, another day
  add(cet(2024, 1, 21, 0, 30));  // tomorrow: not in the period
  // Written in UTC: 23:30 on the 18th there is 00:30 on the 19th here.
  log += "203.0.113.9 - - [18/Jan/2024:23:30:00 +0000] \"GET /utc HTTP/1.1\" 200 10 \"-\" \"" + std::string(kFirefox) +
         "\"\n";
  writeLog("access.log", log);

  // Seven days ending on the 20th start at midnight on the 14th. Of the eight lines, the ones of
  // the 13th and the 21st fall outside, which leaves six.
  const DomainStats s = compute(7);
  ASSERT_EQ(s.Days.size(), 7u);
  std::vector<std::string> dates;
  std::vector<int64_t> requests, visitors;
  for (const auto& d : s.Days) {
    dates.push_back(d.Date);
    requests.push_back(d.Requests);
    visitors.push_back(d.Visitors);
  }
  EXPECT_EQ(dates, (std::vector<std::string>{"2024-01-14", "2024-01-15", "2024-01-16", "2024-01-17", "2024-01-18",
                                             "2024-01-19", "2024-01-20"}));
  EXPECT_EQ(requests, (std::vector<int64_t>{1, 0, 0, 0, 3, 1, 1}));
  EXPECT_EQ(visitors, (std::vector<int64_t>{1, 0, 0, 0, 2, 1, 1}));
  EXPECT_EQ(s.Total.Requests, 6);
  EXPECT_EQ(s.Total.Visitors, 5) << "the same client and agent on three days are three visitors";
  // Browsers count visitors per day, not requests: five here, although six requests were made.
  EXPECT_EQ(s.Browsers, (std::vector<Count>{{"Firefox", 5}}));
  EXPECT_EQ(s.FirstDay, "2024-01-14");
  // Hour 0 holds the hit at midnight on the 14th and the UTC one that became 00:30. Hour 9 holds
  // three from the 18th and one from the 20th. The 23:59 hit lies before the period, so hour 23
  // stays empty.
  EXPECT_EQ(s.Hours[0], 2);
  EXPECT_EQ(s.Hours[9], 4);
  EXPECT_EQ(s.Hours[23], 0);

  const DomainStats today = compute(1);
  ASSERT_EQ(today.Days.size(), 1u);
  EXPECT_EQ(today.Total.Requests, 1);
  EXPECT_EQ(today.FirstDay, "2024-01-20");
}

TEST_F(ComputeStats, RequestsPageViewsBotsStatusesAndTheirLists) {
  std::string log;
  const auto add = [&](const std::string& request, int status, const std::string& agent, const std::string& addr = "203.0.113.7",
                       const std::string& referrer = "-") {
    Hit h = at(cet(2024, 1, 20, 11));
    h.request = request;
    h.status = status;
    h.agent = agent;
    h.addr = addr;
    h.referrer = referrer;
    log += line(h);
  };
  add("GET / HTTP/1.1", 200, kFirefox, "203.0.113.7", "https://www.example.org/");  // the site itself
  add("GET /shop HTTP/1.1", 304, kFirefox, "203.0.113.7", "https://www.search.example/?q=x");
  // The ending is compared without regard to case, so this is a file and no page view.
  add("GET /style.CSS HTTP/1.1", 200, kFirefox);
  add("POST /login HTTP/1.1", 200, kFirefox);
  add("GET /old HTTP/1.1", 301, kFirefox);
  add("GET /missing?x=1 HTTP/1.1", 404, kIPhone, "198.51.100.4");
  add("GET /missing HTTP/1.1", 404, kGooglebot, "66.249.66.1");
  add("GET /robots.txt HTTP/1.1", 200, kGooglebot, "66.249.66.1");
  add("GET /boom HTTP/1.1", 502, kIPhone, "198.51.100.4");
  // An empty agent counts as a bot and is listed as "unbekannt".
  add("GET /boom HTTP/1.1", 500, "", "192.0.2.1");
  add("GET /teapot HTTP/1.1", 600, "curl/8.5.0");
  add("GET /shop HTTP/1.1", 200, kIPhone, "198.51.100.4", "https://search.example/a");
  writeLog("access.log", log);

  const DomainStats s = compute(1);
  const auto& t = s.Total;
  EXPECT_EQ(t.Requests, 12);
  // The two Googlebot hits, the empty agent and curl. Page views are what is left after bots, the
  // stylesheet, the POST, the redirect and the errors: / once and /shop twice.
  EXPECT_EQ(t.Bots, 4);
  EXPECT_EQ(t.Pageviews, 3);
  EXPECT_EQ(t.Visitors, 2);
  EXPECT_EQ(t.Bytes, 12 * 512);
  // The four classes add up to 11 of the 12 requests, because status 600 belongs to none of them.
  EXPECT_EQ(t.S2, 5);
  EXPECT_EQ(t.S3, 2);
  EXPECT_EQ(t.S4, 2);
  EXPECT_EQ(t.S5, 2);
  EXPECT_EQ(s.Pages, (std::vector<Count>{{"/shop", 2}, {"/", 1}}));
  // Both hits on /missing fall together once the query is cut, one from a person and one from a
  // bot.
  EXPECT_EQ(s.NotFound, (std::vector<Count>{{"/missing", 2}})) << "bots count in the error lists too";
  EXPECT_EQ(s.Errors5xx, (std::vector<Count>{{"/boom", 2}}));
  EXPECT_EQ(s.Referrers, (std::vector<Count>{{"search.example", 2}}));
  // Bots are counted by request, and names with equal counts follow in byte order.
  EXPECT_EQ(s.BotNames, (std::vector<Count>{{"Googlebot", 2}, {"curl/8.5.0", 1}, {"unbekannt", 1}}));
  EXPECT_EQ(s.Browsers, (std::vector<Count>{{"Firefox", 1}, {"Safari", 1}}));
  EXPECT_EQ(s.Devices, (std::vector<Count>{{"Desktop", 1}, {"Smartphone", 1}}));
}

TEST_F(ComputeStats, TopListsAreCut) {
  std::string log;
  // Page number i gets i + 1 requests, the first a 404 and the rest page views. So /p129 has 29
  // views and /p100 none, while each path has exactly one 404. Starting at 100 keeps the numbers
  // at three digits, where byte order and numeric order agree.
  for (int i = 0; i < 30; ++i) {
    for (int k = 0; k <= i; ++k) {
      Hit h = at(cet(2024, 1, 20, 12));
      h.request = "GET /p" + std::to_string(100 + i) + " HTTP/1.1";
      h.referrer = "https://r" + std::to_string(100 + i) + ".example/";
      h.status = k == 0 ? 404 : 200;
      log += line(h);
    }
  }
  writeLog("access.log", log);
  const DomainStats s = compute(1);
  ASSERT_EQ(s.Pages.size(), 20u);
  EXPECT_EQ(s.Pages.front(), (Count{"/p129", 29}));
  // The twentieth place: the views run from 29 down to 10.
  EXPECT_EQ(s.Pages.back(), (Count{"/p110", 10}));
  EXPECT_EQ(s.NotFound.size(), 15u);
  EXPECT_EQ(s.NotFound.front(), (Count{"/p100", 1})) << "equal counts in byte order";
  EXPECT_EQ(s.Referrers.size(), 15u);
}

TEST_F(ComputeStats, CurrentRotatedAndCompressedLogs) {
  // Each file gets a different power of two as its number of hits, so the total tells which files
  // were read: 15 can only be 1 + 2 + 4 + 8.
  const auto hits = [](int day, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += line(at(cet(2024, 1, day, 8, i)));
    return text;
  };
  const std::string dir = logs();
  writeLog("access.log", hits(20, 1));
  writeLog("access.log.1", hits(19, 2));
  logstats_test::writeGz(dir + "/access.log.2.gz", hits(18, 4));
  logstats_test::writeGz(dir + "/access.log.3.gz", hits(17, 8));
  logstats_test::writeGz(dir + "/access.log.9.gz", hits(10, 16));
  logstats_test::setMtime(dir + "/access.log.9.gz", cet(2024, 1, 10, 23));  // before the period: not opened
  writeLog("access.log.4.gz", hits(16, 32));                                 // no gzip header: nothing counted
  writeLog("elsewhere.log", hits(15, 64));
  ASSERT_EQ(::symlink((dir + "/elsewhere.log").c_str(), (dir + "/access.log.5").c_str()), 0);
  // Opening a pipe without a writer for reading would block, so it has to be sorted out by its
  // type before it is opened.
  ASSERT_EQ(::mkfifo((dir + "/access.log.6").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir + "/access.log.d").c_str(), 0755), 0);

  const DomainStats s = compute(7, 4);
  // These are access.log and the rotations 1, 2, 3, 4 and 9. The file with the broken header
  // counts too, though it yields no hits; the link, the pipe and the folder do not.
  EXPECT_EQ(s.LogFiles, 6) << "regular files only, the skipped old one included";
  EXPECT_EQ(s.Total.Requests, 1 + 2 + 4 + 8);
  EXPECT_EQ(s.FirstDay, "2024-01-17");
  // The period starts on the 14th, so index 3 is the 17th.
  EXPECT_EQ(s.Days[3].Requests, 8);

  // The old rotation counts once the period reaches back to it.
  logstats_test::setMtime(dir + "/access.log.9.gz", cet(2024, 1, 11, 1));
  // Thirty days start on 22 December, which takes in the 16 hits of 10 January. The link's 64 and
  // the broken file's 32 are still missing from the sum.
  EXPECT_EQ(compute(30).Total.Requests, 1 + 2 + 4 + 8 + 16);
}

TEST_F(ComputeStats, NoLinesGiveZerosAndEmptyLists) {
  writeLog("access.log", "");
  const DomainStats s = compute(30);
  ASSERT_EQ(s.Days.size(), 30u);
  EXPECT_EQ(s.Days.front().Date, "2023-12-22");
  EXPECT_EQ(s.Days.back().Date, "2024-01-20");
  const std::string text = base::json::Marshal(s);
  // Without a hit there is no first day, and the key is left out instead of being written empty.
  // The lists, in contrast, must appear as [] and not as null.
  EXPECT_EQ(text.find("first_day"), std::string::npos) << text;
  for (const char* list : {"pages", "not_found", "referrers", "browsers", "devices", "bot_names", "errors_5xx"}) {
    EXPECT_NE(text.find(std::string("\"") + list + "\":[]"), std::string::npos) << list << " in " << text;
  }
  EXPECT_NE(text.find("\"hours\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]"), std::string::npos) << text;

  ::unlink((logs() + "/access.log").c_str());
  // A site without any log is no error: compute() checks that, and the days are still filled in
  // with zeros.
  const DomainStats none = compute(7);
  EXPECT_EQ(none.LogFiles, 0);
  EXPECT_EQ(none.Days.size(), 7u);
}

// A file read in parallel pieces gives what one reader gives, also when an
// overlong line ends the file in the middle.
TEST_F(ComputeStats, PiecesReadSideBySideMatchOneReader) {
  std::string log;
  // The remainders use different divisors so that days, clients, pages, statuses and agents mix
  // along the file. A hit lost or counted twice at the edge of a piece then shows in some figure.
  for (int i = 0; i < 4000; ++i) {
    Hit h = at(cet(2024, 1, 14 + i % 7, i % 24, i % 60));
    h.addr = "10.0." + std::to_string(i % 50) + "." + std::to_string(i % 7);
    h.request = "GET /p" + std::to_string(i % 37) + (i % 5 ? " HTTP/1.1" : ".png HTTP/1.1");
    h.status = i % 11 ? 200 : 404;
    h.agent = i % 13 ? kFirefox : (i % 2 ? kGooglebot : kIPhone);
    log += line(h);
  }
  writeLog("access.log", log);
  const std::string one = base::json::Marshal(compute(7, 1));
  // Pieces of 16 KiB cut the log at places that fall inside lines, so each line must be counted by
  // exactly one of the readers.
  const std::string pieces = base::json::Marshal(compute(7, 4, 16 << 10));
  // Apart from the generation time.
  EXPECT_EQ(one.substr(0, one.find("\"generated\"")), pieces.substr(0, pieces.find("\"generated\"")));

  const std::string head = log.substr(0, log.size() / 3);
  const std::string tail = log.substr(log.size() / 3);
  // The head is cut back to its last line feed, which makes the x's a line of their own, one byte
  // over 1 MiB. Reading ends there, and what other readers found in the pieces behind it must not
  // count.
  writeLog("access.log", head.substr(0, head.rfind('\n') + 1) + std::string((1 << 20) + 1, 'x') + "\n" + tail);
  const DomainStats whole = compute(7, 1);
  const DomainStats split = compute(7, 4, 16 << 10);
  // About a third of the 4000 lines lies before the long one. The bounds 1334 and 1233 leave room
  // for lines of unequal length.
  EXPECT_LT(whole.Total.Requests, 4000 / 3 + 1);
  EXPECT_GT(whole.Total.Requests, 4000 / 3 - 100);
  EXPECT_EQ(split.Total.Requests, whole.Total.Requests);
  EXPECT_EQ(base::json::Marshal(split.Pages), base::json::Marshal(whole.Pages));
}

// A log of a few MiB whose figures are known by its making: three days of
// 700 visitors with four requests each, bots, server errors and one line
// far longer than a read, spread over a compressed, a rotated and the
// current file, read by one reader and in pieces.
TEST_F(ComputeStats, FiguresOfALargerLogAsMade) {
  const char* agents[] = {kFirefox, kIPhone, "Mozilla/5.0 (iPad; CPU OS 17_5) Version/17.5 Mobile/15E148 Safari/604.1",
                          "Mozilla/5.0 (Windows NT 10.0) Chrome/126.0 Safari/537.36 Edg/126.0"};
  constexpr int kVisitors = 700;
  int64_t bytes = 0;
  std::vector<int64_t> hours(24);
  const auto hit = [&](std::string& log, int day, int hour, const std::string& addr, const std::string& request,
                       int status, const std::string& agent, const std::string& referrer = "-") {
    Hit h = at(cet(2024, 1, day, hour, static_cast<int>(log.size() % 60)));
    h.addr = addr;
    h.request = request;
    h.status = status;
    h.agent = agent;
    h.referrer = referrer;
    // The size and the running sum both use the length of the log before this line is added, so
    // they must stay ahead of the append to agree.
    h.bytes = std::to_string(100 + log.size() % 900);
    bytes += 100 + static_cast<int64_t>(log.size() % 900);
    ++hours[static_cast<size_t>(hour)];
    log += line(h);
  };
  std::string days[3];
  for (int d = 0; d < 3; ++d) {
    std::string& log = days[d];
    for (int v = 0; v < kVisitors; ++v) {
      // The address is unique for each v: 699 gives 198.51.2.199. Together with an agent fixed by
      // v % 4 this makes 700 visitors a day.
      const std::string addr = "198.51." + std::to_string(v / 250) + "." + std::to_string(v % 250);
      const std::string page = "/page" + std::to_string(v % 50);
      const int hour = v % 24;
      hit(log, 18 + d, hour, addr, "GET " + page + "?from=" + std::to_string(d) + " HTTP/1.1", 200, agents[v % 4],
          "https://ref" + std::to_string(v % 3) + ".example/x");
      hit(log, 18 + d, hour, addr, "GET /style.css HTTP/1.1", 200, agents[v % 4]);
      hit(log, 18 + d, hour, addr, "GET " + page + " HTTP/1.1", 304, agents[v % 4], "https://www.example.org/");
      hit(log, 18 + d, hour, addr, "POST /form HTTP/1.1", 302, agents[v % 4]);
      // Every seventh visitor brings a bot hit, 100 a day; every seventieth brings a server error,
      // 10 a day.
      if (v % 7 == 0) hit(log, 18 + d, hour, "66.249.66.1", "GET /gone HTTP/1.1", 404, kGooglebot);
      if (v % 70 == 0) hit(log, 18 + d, hour, addr, "GET /boom HTTP/1.1", 500, agents[v % 4]);
    }
  }
  // Longer than a read of the file, far shorter than the longest line.
  hit(days[1], 19, 12, "192.0.2.9", "GET /long HTTP/1.1", 200, std::string(300 << 10, 'a'));
  const std::string dir = logs();
  logstats_test::writeGz(dir + "/access.log.2.gz", days[0]);
  writeLog("access.log.1", days[1]);
  writeLog("access.log", days[2]);

  // The second round reads in pieces of 64 KiB, so the 300 KiB line stretches over several of them
  // and must still count once.
  for (const auto& [threads, piece] : {std::pair<unsigned, int64_t>{1, 32 << 20}, {4, 64 << 10}}) {
    SCOPED_TRACE(threads);
    const DomainStats s = compute(7, threads, piece);
    const auto& t = s.Total;
    EXPECT_EQ(t.Requests, 3 * (4 * kVisitors + 100 + 10) + 1);
    EXPECT_EQ(t.Pageviews, 3 * 2 * kVisitors + 1);
    EXPECT_EQ(t.Visitors, 3 * kVisitors + 1);
    EXPECT_EQ(t.Bytes, bytes);
    EXPECT_EQ(t.Bots, 3 * 100);
    // Status 200 goes to the page and the stylesheet of each visitor plus the long line; the 304
    // and the 302 make up the next class.
    EXPECT_EQ(t.S2, 3 * (2 * kVisitors) + 1);
    EXPECT_EQ(t.S3, 3 * (2 * kVisitors));
    EXPECT_EQ(t.S4, 3 * 100);
    EXPECT_EQ(t.S5, 3 * 10);
    std::vector<int64_t> visitors;
    for (const auto& d : s.Days) visitors.push_back(d.Visitors);
    // The days start on the 14th, so the last three places are the 18th to the 20th. The long line
    // adds its one visitor to the 19th.
    EXPECT_EQ(visitors, (std::vector<int64_t>{0, 0, 0, 0, kVisitors, kVisitors + 1, kVisitors}));
    EXPECT_EQ(s.Hours, hours);
    ASSERT_EQ(s.Pages.size(), 20u);
    // 700 visitors over 50 pages are 14 for each page, with two views a day over three days: 84.
    // The 50 pages tie, so byte order alone decides which 20 stay.
    EXPECT_EQ(s.Pages[0], (Count{"/page0", 3 * 14 * 2}));
    EXPECT_EQ(s.Pages[1], (Count{"/page1", 3 * 14 * 2}));
    EXPECT_EQ(s.Pages[2], (Count{"/page10", 3 * 14 * 2})) << "equal counts in byte order";
    EXPECT_EQ(s.NotFound, (std::vector<Count>{{"/gone", 3 * 100}}));
    EXPECT_EQ(s.Errors5xx, (std::vector<Count>{{"/boom", 3 * 10}}));
    EXPECT_EQ(s.BotNames, (std::vector<Count>{{"Googlebot", 3 * 100}}));
    // Of the numbers 0 to 699, 234 are divisible by three and 233 fall on each other remainder.
    // The 304 hits name the site itself and add nothing.
    EXPECT_EQ(s.Referrers, (std::vector<Count>{{"ref0.example", 3 * 234}, {"ref1.example", 3 * 233},
                                              {"ref2.example", 3 * 233}}))
        << "the site itself not counted";
    // Each of the four agents has 175 visitors a day. iPhone and iPad both count as Safari; the
    // Edge agent also names Chrome and Safari but must come out as Edge. The long agent matches
    // none and lands in "Andere", as a desktop.
    EXPECT_EQ(s.Browsers, (std::vector<Count>{{"Safari", 3 * 350}, {"Edge", 3 * 175}, {"Firefox", 3 * 175}, {"Andere", 1}}));
    EXPECT_EQ(s.Devices, (std::vector<Count>{{"Desktop", 3 * 350 + 1}, {"Smartphone", 3 * 175}, {"Tablet", 3 * 175}}));
    EXPECT_EQ(s.FirstDay, "2024-01-18");
  }
}

TEST_F(ComputeStats, ALineOfOneMebibyteStillCountsAndTheLastLineNeedsNoLineFeed) {
  Hit big = at(cet(2024, 1, 20, 9));
  big.agent = std::string(1 << 20, 'a');
  // Built once just to measure how much the other fields add to the agent's 1 MiB.
  const std::string bigLine = line(big);
  Hit h = at(cet(2024, 1, 20, 9));
  std::string last = line(h);
  last.pop_back();
  // Trimmed so that the line without its line feed is exactly 1 MiB.
  big.agent.resize(big.agent.size() - (bigLine.size() - 1 - (1 << 20)));
  writeLog("access.log", line(big) + last);
  // Both lines count: the long one is exactly at the limit, and the last one ends with the file.
  EXPECT_EQ(compute(1).Total.Requests, 2);
}

}  // namespace
