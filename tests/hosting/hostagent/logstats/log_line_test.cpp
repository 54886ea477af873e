// Reading one access-log line, its time and its page key.
#include "hosting/hostagent/logstats/log_line.h"

#include <ostream>

#include <gtest/gtest.h>

#include "base/times.h"

namespace {

using hostagent::logLine;
using hostagent::parseLine;

// What a line tells after its address and time.
struct Fields {
  // These are views, so the text behind them must outlive the Fields.
  std::string_view method, path;
  int status = 0;
  int64_t bytes = 0;
  std::string_view referrer, agent;
  // Lets a single EXPECT_EQ compare all six values at once.
  bool operator==(const Fields&) const = default;
};

// Found by gtest through the namespace of Fields, so that a failed comparison prints readable
// values instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << "{" << f.method << "|" << f.path << "|" << f.status << "|" << f.bytes << "|" << f.referrer << "|"
            << f.agent << "}";
}

Fields fieldsOf(const logLine& l) { return {l.Method, l.Path, l.Status, l.Bytes, l.Referrer, l.UserAgent}; }

TEST(LogLine, ReadsEveryFieldOfTheCombinedFormat) {
  logLine l;
  ASSERT_TRUE(parseLine(R"(2001:db8::7 - bob [10/Oct/2024:13:55:36 +0200] "GET /a?b=1 HTTP/1.1" 200 512 )"
                        R"("https://other.example/x" "Mozilla/5.0 Firefox/128.0")",
                        l));
  EXPECT_EQ(l.Addr, "2001:db8::7");
  // 13:55:36 at +0200 is 11:55:36 UTC, hence the 11 hours.
  EXPECT_EQ(l.Time, base::DaysFromCivil(2024, 10, 10) * 86400 + 11 * 3600 + 55 * 60 + 36);
  EXPECT_EQ(fieldsOf(l), (Fields{"GET", "/a?b=1", 200, 512, "https://other.example/x", "Mozilla/5.0 Firefox/128.0"}));
}

// A damaged request, status, size or quoted field still leaves a usable line with empty or zero
// values. A missing blank, bracket, valid time, request or size makes parseLine refuse the line.
TEST(LogLine, OddButUsableAndUnusableLines) {
  struct Case {
    const char* name;
    const char* text;
    bool usable;
    // Stays empty for unusable lines, whose fields are not compared.
    Fields want = {};
  } cases[] = {
      {"size '-' counts 0", R"(1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] "GET / HTTP/1.1" 304 - "-" "ua")", true,
       {"GET", "/", 304, 0, "-", "ua"}},
      {"a request of one word has neither method nor path",
       R"(1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] "\x16\x03\x01" 400 150 "-" "-")", true,
       {"", "", 400, 150, "-", "-"}},
      {"an empty request", R"(1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] "" 400 0 "-" "-")", true,
       {"", "", 400, 0, "-", "-"}},
      {"no user agent", R"(1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] "GET / HTTP/1.1" 200 5 "-")", true,
       {"GET", "/", 200, 5, "-", ""}},
      {"no quoted fields after the size", R"(1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] "GET / HTTP/1.1" 200 5)", true,
       {"GET", "/", 200, 5, "", ""}},
      {"a status that is no number counts in no class", R"(1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] "GET /" abc 7)",
       true, {"GET", "/", 0, 7, "", ""}},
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
    // A new logLine for each case, so that no field left from the case before can pass for a
    // parsed one.
    logLine l;
    ASSERT_EQ(parseLine(c.text, l), c.usable) << c.name;
    if (c.usable) {
      EXPECT_EQ(fieldsOf(l), c.want) << c.name;
    }
  }
}

// The fields are searched eight bytes at a time: every field must be found
// wherever it starts within a word and however long it is, also behind
// bytes that look like blanks to a word-wise test but are not.
TEST(LogLine, FieldsAtEveryPositionAndLength) {
  const int64_t when = base::DaysFromCivil(2024, 1, 1) * 86400;
  // The two lengths shift the start of the later fields across more than two eight-byte words, and
  // each combination is tried with both path endings.
  for (size_t pad = 0; pad < 17; ++pad) {
    for (size_t len = 0; len < 19; ++len) {
      // Up to 16 nines follow the last dot, or nothing at all: the address is taken as text and
      // not checked as an address.
      const std::string addr = "10.0.0." + std::string(pad, '9');
      // Zero, one or two \x01 bytes, by len % 3, stand inside the path. They are control bytes
      // below the space but no blanks, so the path must run on to the final x.
      const std::string path = "/" + std::string(len, 'p') + std::string(len % 3, '\x01') + "x";
      // \x1f is the value just below the space, the nearest miss for a test that looks for blanks.
      const std::string referrer = "https://r.example/" + std::string(len, '\x1f');
      // The space after UA checks that a quoted field ends at its quote and not at a blank.
      const std::string agent = "UA " + std::string(pad + len, 'a');
      // The path ends at a tab, or with the request.
      for (const std::string protocol : {"\tHTTP/1.1", ""}) {
        // Status and size change with len and pad as well, so a number taken from the wrong place
        // does not match what is expected.
        const std::string text = addr + " - - [01/Jan/2024:00:00:00 +0000] \"GET " + path + protocol + "\" " +
                                 std::to_string(200 + len) + " " + std::to_string(pad) + " \"" + referrer + "\" \"" +
                                 agent + "\"";
        logLine l;
        ASSERT_TRUE(parseLine(text, l)) << text;
        EXPECT_EQ(l.Addr, addr);
        EXPECT_EQ(l.Time, when);
        EXPECT_EQ(fieldsOf(l),
                  (Fields{"GET", path, static_cast<int>(200 + len), static_cast<int64_t>(pad), referrer, agent}));
      }
    }
  }
}

TEST(LogLine, BlanksAndQuotesAroundTheWords) {
  logLine l;
  // Vertical tab, form feed, carriage return and tab all separate words here, in front of the
  // method, around the path and between status and size.
  ASSERT_TRUE(parseLine("a\tb [01/Jan/2024:00:00:00 +0000] \"\v GET\f\r/x \" \t200\t\t7 \"r\" \"u\"", l));
  EXPECT_EQ(l.Addr, "a\tb") << "only a space ends the address";
  EXPECT_EQ(fieldsOf(l), (Fields{"GET", "/x", 200, 7, "r", "u"}));
  // The quoted fields are looked for right after the request, in the words
  // of status and size too.
  ASSERT_TRUE(parseLine(R"(a [01/Jan/2024:00:00:00 +0000] "GET /" 200 7"x "r" "u")", l));
  // The size word is 7"x, which is no number and counts 0. The quotes then pair up from the one
  // after the 7: the first pair holds "x " and the second the single space between r" and "u.
  EXPECT_EQ(fieldsOf(l), (Fields{"GET", "/", 200, 0, "x ", " "}));
  ASSERT_TRUE(parseLine(R"(a [01/Jan/2024:00:00:00 +0000] "GET /" 2"0 7 "r")", l));
  // The status word 2"0 is no number either, but the size 7 still is. The first pair of quotes
  // encloses "0 7 ", and the one quote left over makes no user agent.
  EXPECT_EQ(fieldsOf(l), (Fields{"GET", "/", 0, 7, "0 7 ", ""}));
  // Anything between the first ] and the request is skipped, here a second ].
  EXPECT_TRUE(parseLine("a [01/Jan/2024:00:00:00 +0000]] \"GET /\" 200 7", l));
  EXPECT_FALSE(parseLine("a [01/Jan/2024:00:00]00 +0000] \"GET /\" 200 7", l)) << "the first ] closes the time";
  // No blank is needed between the time and the request.
  EXPECT_TRUE(parseLine("a [01/Jan/2024:00:00:00 +0000]\"GET /\" 200 7", l));
  // The search for the brackets covers the whole line, not just what follows the address, so a
  // line that starts with its time is still usable.
  ASSERT_TRUE(parseLine("[01/Jan/2024:00:00:00 +0000] \"GET /\" 200 7", l));
  EXPECT_EQ(l.Addr, "[01/Jan/2024:00:00:00") << "the first blank may lie in the time";
}

// Lines of the hour read before take its calendar; everything else of the
// time is still checked on each line.
TEST(LogLine, TheHourOfTheLineBefore) {
  // One memo serves all the steps, so their order matters: each step meets whatever the steps
  // before it left there.
  hostagent::logHour memo;
  const int64_t day = base::DaysFromCivil(2024, 3, 31) * 86400;
  struct Step {
    const char* time;
    bool usable;
    int64_t unix = 0;
  } steps[] = {
      {"31/Mar/2024:01:59:59 +0100", true, day + 59 * 60 + 59},
      {"31/Mar/2024:01:00:00 +0100", true, day},
      {"31/Mar/2024:01:60:00 +0100", false},
      {"31/Mar/2024:01:00:60 +0100", false},
      {"31/Mar/2024:01x00:00 +0100", false},
      {"31/Mar/2024:01:0a:00 +0100", false},
      {"31/Mar/2024:03:00:00 +0200", true, day + 3600},
      {"31/Mar/2024:01:30:00 +0100", true, day + 1800},
      {"31/Mar/2024:01:30:00 +0000", true, day + 1800 + 3600},
      {"31/Apr/2024:01:30:00 +0000", false},
      {"31/Mar/2024:01:30:00 +0000", true, day + 1800 + 3600},
      {"01/Apr/2024:01:30:00 +0000", true, day + 86400 + 1800 + 3600},
  };
  // The steps keep most of the text equal and change one part. 01:30 at +0100 is day + 1800, but
  // the same hour at +0000 is 3600 later, so the offset must not be taken from the memo. 31/Apr
  // must fail although day, hour and offset match the step before, and after that failure 31/Mar
  // must still be right.
  for (const auto& step : steps) {
    int64_t with = -1, without = -1;
    // Each time is read with and without the memo: the memo may save work but must never change an
    // answer.
    EXPECT_EQ(hostagent::parseLogTime(step.time, with, &memo), step.usable) << step.time;
    EXPECT_EQ(hostagent::parseLogTime(step.time, without), step.usable) << step.time;
    if (step.usable) {
      EXPECT_EQ(with, step.unix) << step.time;
      EXPECT_EQ(without, step.unix) << step.time;
    }
  }
}

TEST(LogLine, TimesWithTheirOffsetAreOneInstant) {
  int64_t utc, east, west;
  ASSERT_TRUE(hostagent::parseLogTime("29/Feb/2024:23:30:00 +0000", utc));
  // 01:00 less one and a half hours is 23:30 of the day before, so the minutes of the offset count
  // and the date steps back over the leap day.
  ASSERT_TRUE(hostagent::parseLogTime("01/Mar/2024:01:00:00 +0130", east));
  // A negative offset is added: 18:30 plus five hours is 23:30.
  ASSERT_TRUE(hostagent::parseLogTime("29/Feb/2024:18:30:00 -0500", west));
  EXPECT_EQ(utc, base::DaysFromCivil(2024, 2, 29) * 86400 + 23 * 3600 + 30 * 60);
  EXPECT_EQ(east, utc);
  EXPECT_EQ(west, utc);
  int64_t t;
  // In turn: a leap day in a common year, hour 24, minute 60, a day of one digit, a month in lower
  // case and an offset without its sign.
  for (const char* bad : {"29/Feb/2023:00:00:00 +0000", "01/Jan/2024:24:00:00 +0000", "01/Jan/2024:00:60:00 +0000",
                          "1/Jan/2024:00:00:00 +0000", "01/jan/2024:00:00:00 +0000", "01/Jan/2024:00:00:00 0000"}) {
    EXPECT_FALSE(hostagent::parseLogTime(bad, t)) << bad;
  }
}

TEST(LogLine, PageKeyEndsBeforeQueryOrFragmentAndIsCut) {
  EXPECT_EQ(hostagent::pageKey("/shop?id=3#top"), "/shop");
  // Whichever of ? and # comes first ends the key.
  EXPECT_EQ(hostagent::pageKey("/a#b?c"), "/a");
  EXPECT_EQ(hostagent::pageKey(""), "");
  const std::string exact(120, 'x');
  // The query is removed before the length is judged, so 120 characters plus a query stay uncut.
  EXPECT_EQ(hostagent::pageKey(exact + "?q"), exact);
  // At 121 characters the first 120 remain and the ellipsis is added on top of them.
  EXPECT_EQ(hostagent::pageKey(exact + "y"), exact + "…");
}

}  // namespace
