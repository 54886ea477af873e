// Reading one access-log line, its time and its page key.
#include "hosting/hostagent/logstats/log_line.h"

#include <gtest/gtest.h>

#include "base/times.h"

namespace {

using hostagent::logLine;
using hostagent::parseLine;

TEST(LogLine, ReadsEveryFieldOfTheCombinedFormat) {
  logLine l;
  ASSERT_TRUE(parseLine(R"(2001:db8::7 - bob [10/Oct/2024:13:55:36 +0200] "GET /a?b=1 HTTP/1.1" 200 512 )"
                        R"("https://other.example/x" "Mozilla/5.0 Firefox/128.0")",
                        l));
  EXPECT_EQ(l.Addr, "2001:db8::7");
  EXPECT_EQ(l.Time, base::DaysFromCivil(2024, 10, 10) * 86400 + 11 * 3600 + 55 * 60 + 36);
  EXPECT_EQ(l.Method, "GET");
  EXPECT_EQ(l.Path, "/a?b=1");
  EXPECT_EQ(l.Status, 200);
  EXPECT_EQ(l.Bytes, 512);
  EXPECT_EQ(l.Referrer, "https://other.example/x");
  EXPECT_EQ(l.UserAgent, "Mozilla/5.0 Firefox/128.0");
}

TEST(LogLine, OddButUsableAndUnusableLines) {
  struct Case {
    const char* name;
    const char* text;
    bool usable;
    const char* method = "";
    const char* path = "";
    int status = 0;
    int64_t bytes = 0;
    const char* referrer = "";
    const char* agent = "";
  } cases[] = {
      {"size '-' counts 0", R"(1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] "GET / HTTP/1.1" 304 - "-" "ua")", true, "GET",
       "/", 304, 0, "-", "ua"},
      {"a request of one word has neither method nor path",
       R"(1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] "\x16\x03\x01" 400 150 "-" "-")", true, "", "", 400, 150, "-",
       "-"},
      {"an empty request", R"(1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] "" 400 0 "-" "-")", true, "", "", 400, 0, "-",
       "-"},
      {"no user agent", R"(1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] "GET / HTTP/1.1" 200 5 "-")", true, "GET", "/",
       200, 5, "-", ""},
      {"no quoted fields after the size", R"(1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] "GET / HTTP/1.1" 200 5)", true,
       "GET", "/", 200, 5},
      {"a status that is no number counts in no class", R"(1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] "GET /" abc 7)",
       true, "GET", "/", 0, 7},
      {"no blank at all", "garbage", false},
      {"no brackets", R"(1.2.3.4 - - 01/Jan/2024:00:00:00 +0000 "GET / HTTP/1.1" 200 5)", false},
      {"] before [", R"(1.2.3.4 - a]b [01/Jan/2024:00:00:00 +0000] "GET / HTTP/1.1" 200 5)", false},
      {"not nginx's time", R"(1.2.3.4 - - [2024-01-01T00:00:00Z] "GET / HTTP/1.1" 200 5)", false},
      {"an unknown month", R"(1.2.3.4 - - [01/Foo/2024:00:00:00 +0000] "GET / HTTP/1.1" 200 5)", false},
      {"the 30th of February", R"(1.2.3.4 - - [30/Feb/2024:00:00:00 +0000] "GET / HTTP/1.1" 200 5)", false},
      {"no zone", R"(1.2.3.4 - - [01/Jan/2024:00:00:00] "GET / HTTP/1.1" 200 5)", false},
      {"no request", R"(1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] 200 5)", false},
      {"only a status", R"(1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] "GET / HTTP/1.1" 200)", false},
  };
  for (const auto& c : cases) {
    logLine l;
    ASSERT_EQ(parseLine(c.text, l), c.usable) << c.name;
    if (!c.usable) continue;
    EXPECT_EQ(l.Method, c.method) << c.name;
    EXPECT_EQ(l.Path, c.path) << c.name;
    EXPECT_EQ(l.Status, c.status) << c.name;
    EXPECT_EQ(l.Bytes, c.bytes) << c.name;
    EXPECT_EQ(l.Referrer, c.referrer) << c.name;
    EXPECT_EQ(l.UserAgent, c.agent) << c.name;
  }
}

TEST(LogLine, TimesWithTheirOffsetAreOneInstant) {
  int64_t utc, east, west;
  ASSERT_TRUE(hostagent::parseLogTime("29/Feb/2024:23:30:00 +0000", utc));
  ASSERT_TRUE(hostagent::parseLogTime("01/Mar/2024:01:00:00 +0130", east));
  ASSERT_TRUE(hostagent::parseLogTime("29/Feb/2024:18:30:00 -0500", west));
  EXPECT_EQ(utc, base::DaysFromCivil(2024, 2, 29) * 86400 + 23 * 3600 + 30 * 60);
  EXPECT_EQ(east, utc);
  EXPECT_EQ(west, utc);
  int64_t t;
  for (const char* bad : {"29/Feb/2023:00:00:00 +0000", "01/Jan/2024:24:00:00 +0000", "01/Jan/2024:00:60:00 +0000",
                          "1/Jan/2024:00:00:00 +0000", "01/jan/2024:00:00:00 +0000", "01/Jan/2024:00:00:00 0000"}) {
    EXPECT_FALSE(hostagent::parseLogTime(bad, t)) << bad;
  }
}

TEST(LogLine, PageKeyEndsBeforeQueryOrFragmentAndIsCut) {
  EXPECT_EQ(hostagent::pageKey("/shop?id=3#top"), "/shop");
  EXPECT_EQ(hostagent::pageKey("/a#b?c"), "/a");
  EXPECT_EQ(hostagent::pageKey(""), "");
  const std::string exact(120, 'x');
  EXPECT_EQ(hostagent::pageKey(exact + "?q"), exact);
  EXPECT_EQ(hostagent::pageKey(exact + "y"), exact + "…");
}

}  // namespace
