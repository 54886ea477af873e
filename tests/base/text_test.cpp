/*
 * Pins down the exact output of the text and time helpers, mostly with tables of input and
 * expected result. The text part covers durations, trimming, quoting, path cleaning, UTF-8 and
 * Base64; the time part covers parsing, arithmetic, offsets and formatting. Parsers are tested
 * with input they must refuse as well as with input they accept. The tests share no state and can
 * run in any order.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/times.h"

using namespace std::chrono_literals;

// Hours are the largest unit, so 26 hours stay "26h". Once a larger unit appears the smaller ones
// follow even when zero (120s gives "2m0s"), and a length below one second changes to
// milliseconds.
TEST(Text, DurationsLikeTheLoginLimiter) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* out;
  } cases[] = {{45s, "45s"}, {118s, "1m58s"}, {120s, "2m0s"}, {3600s, "1h0m0s"}, {0s, "0s"},
               {1500ms, "1.5s"}, {300ms, "300ms"}, {-90s, "-1m30s"}, {26h + 3min + 4s, "26h3m4s"}};
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.out);
}

TEST(Text, TrimSpaceUnicode) {
  EXPECT_EQ(base::TrimSpace(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(base::TrimSpace("\xc2\xa0\xe3\x80\x80wort\xe2\x80\x83"), "wort");  // NBSP, ideographic, em space
  EXPECT_EQ(base::TrimSpace("   "), "");
  // A byte that is not valid UTF-8 is no blank, so trimming stops at it and the blanks inside
  // stay.
  EXPECT_EQ(base::TrimSpace("\xff a \xff"), "\xff a \xff");
}

TEST(Text, QuoteLikePercentQ) {
  EXPECT_EQ(base::Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(base::Quote("zeile\nneu\t\x01"), R"("zeile\nneu\t\x01")");
  EXPECT_EQ(base::Quote("Grüße"), "\"Grüße\"");
  // A stray byte is written as \x with its value, while a valid but unprintable character such as
  // U+2028 below is written by its code point.
  EXPECT_EQ(base::Quote("\xff"), R"("\xff")");
  EXPECT_EQ(base::Quote("\xe2\x80\xa8"), R"("\u2028")");
  EXPECT_EQ(base::Quote("a\u00a0b\u3000c d"), R"("a\u00a0b\u3000c d")");  // look-alike spaces
}

// Everything outside the letters, marks, numbers, punctuation, symbols and
// the ASCII blank is escaped: controls, format and private-use characters,
// separators, noncharacters and code points not yet assigned.
TEST(Text, QuoteEscapesWhatIsNotPrintable) {
  struct Case {
    char32_t r;
    const char* escaped;  // nullptr: written as it is
  } cases[] = {
      {0x20, nullptr},          {0x7E, nullptr},          {0x7F, "\\x7f"},          {0x85, "\\u0085"},
      {0xAD, "\\u00ad"},        {0x0301, nullptr},        {0x0378, "\\u0378"},      {0x0600, "\\u0600"},
      {0x0605, "\\u0605"},      {0x0606, nullptr},        {0x06DD, "\\u06dd"},      {0x070F, "\\u070f"},
      {0x4E00, nullptr},        {0xAC00, nullptr},        {0xD7A3, nullptr},        {0xD7A4, "\\ud7a4"},
      {0xE000, "\\ue000"},      {0xFDCF, nullptr},        {0xFDD0, "\\ufdd0"},      {0xFDEF, "\\ufdef"},
      {0xFDF0, nullptr},        {0xFFFD, nullptr},        {0xFFFE, "\\ufffe"},      {0x110BD, "\\U000110bd"},
      {0x110BE, nullptr},       {0x1BCA0, "\\U0001bca0"}, {0x1BCA3, "\\U0001bca3"}, {0x1D173, "\\U0001d173"},
      {0x1D17A, "\\U0001d17a"}, {0x1D17B, nullptr},       {0x1F600, nullptr},       {0x1FFFE, "\\U0001fffe"},
      {0x20000, nullptr},       {0x2A6DF, nullptr},       {0x2A6E0, "\\U0002a6e0"}, {0x3FFFF, "\\U0003ffff"},
      {0xE0001, "\\U000e0001"}, {0xE0020, "\\U000e0020"}, {0xE007F, "\\U000e007f"}, {0xE0100, nullptr},
      {0xF0000, "\\U000f0000"}, {0x10FFFD, "\\U0010fffd"}, {0x10FFFF, "\\U0010ffff"},
  };
  for (const auto& c : cases) {
    std::string in;
    base::AppendRune(in, c.r);
    const std::string want = c.escaped ? c.escaped : in;
    // The brackets show that the neighbours of the character come through unchanged; the code
    // point is printed in hex on failure.
    EXPECT_EQ(base::Quote("<" + in + ">"), "\"<" + want + ">\"") << std::hex << static_cast<uint32_t>(c.r);
  }
}

// Works on the text alone. In "a//b/../c/." the double slash collapses, ".." removes b and the
// last "." drops out, leaving "a/c". A ".." at the root vanishes, but at the start of a relative
// path it has nothing to remove and stays.
TEST(Text, CleanPath) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"", "."},         {"a//b/../c/.", "a/c"}, {"/../x", "/x"}, {"../../a", "../../a"},
               {"/", "/"},        {"a/..", "."},          {"/a/b/", "/a/b"}, {"public/./html/", "public/html"}};
  for (const auto& c : cases) EXPECT_EQ(base::CleanPath(c.in), c.out) << c.in;
}

TEST(Text, ValidUTF8AndBase64) {
  EXPECT_TRUE(base::ValidUTF8("äöü €"));
  EXPECT_FALSE(base::ValidUTF8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(base::ValidUTF8("\xc0\xaf"));      // overlong
  // The bad byte becomes U+FFFD, which takes three bytes, so the result can be longer than the
  // input.
  EXPECT_EQ(base::ToValidUTF8("a\xc0z"), "a\xef\xbf\xbdz");
  std::string out;
  EXPECT_TRUE(base::Base64Decode(base::Base64Encode("hallo welt"), out));
  EXPECT_EQ(out, "hallo welt");
  // Three characters without padding are refused by the decoder, though the encoder can leave the
  // padding out: with false, "YWI=" becomes "YWI".
  EXPECT_FALSE(base::Base64Decode("abc", out));
  EXPECT_EQ(base::Base64Encode("ab", false), "YWI");
}

TEST(Times, RFC3339WriteAndParse) {
  // A default Time is the first instant of year 1, not the Unix epoch, and parsing that same text
  // gives a zero time again.
  EXPECT_EQ(base::Time().RFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(base::Time().IsZero());
  auto t = base::Time::ParseRFC3339("2026-03-29T01:59:59.123456789Z");
  ASSERT_FALSE(t.err);
  EXPECT_EQ(t.value.RFC3339Nano(), "2026-03-29T01:59:59.123456789Z");
  // 123456789 + 877000000 = 1000456789 ns, one full second and 456789 ns, so the carry runs
  // through seconds and minutes into the hour.
  EXPECT_EQ(t.value.Add(std::chrono::nanoseconds(877000000)).RFC3339Nano(), "2026-03-29T02:00:00.000456789Z");
  auto z = base::Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_FALSE(z.err);
  EXPECT_TRUE(z.value.IsZero());
  auto off = base::Time::ParseRFC3339("2026-12-15T10:00:00.100-05:30");
  ASSERT_FALSE(off.err);
  // The offset survives the round trip, while the trailing zeros of ".100" are dropped. In UTC,
  // 10:00 at -05:30 becomes 15:30.
  EXPECT_EQ(off.value.RFC3339Nano(), "2026-12-15T10:00:00.1-05:30");
  EXPECT_EQ(off.value.UTC().RFC3339(), "2026-12-15T15:30:00Z");
  // In turn: a day February lacks, a blank for the T, hour 24, no zone, an offset without its
  // colon, and no time at all.
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-12-15 10:00:00Z", "2026-12-15T24:00:00Z",
                          "2026-12-15T10:00:00", "2026-12-15T10:00:00+0100", "x"}) {
    EXPECT_TRUE(base::Time::ParseRFC3339(bad).err) << bad;
  }
}

TEST(Times, CivilFormat) {
  auto t = base::Time::ParseRFC3339("2024-02-29T23:05:09+01:00");
  ASSERT_FALSE(t.err);
  // Fields are given in the time's own offset: 23:05 stays, although it is 22:05 in UTC.
  EXPECT_EQ(t.value.Format("%d.%m.%Y %H:%M:%S"), "29.02.2024 23:05:09");
  EXPECT_EQ(t.value.civil().weekday, 4);  // a Thursday
  EXPECT_EQ(base::Time::FromUnixUTC(0).RFC3339(), "1970-01-01T00:00:00Z");
}
