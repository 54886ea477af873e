// The line filter of the SQL import and the texts of its progress: which
// statements a clean import leaves out, that DEFINER clauses go and
// nothing else changes, that lines far longer than the buffer stream
// through whole (read in pieces of any size), and the size and time texts.
#include "hosting/hostagent/db/import_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "hosting/hostagent/db/dbimport.h"

namespace hostagent {
namespace {

// Drives filterSQL from memory to memory and checks the helper texts of the import. TextReader
// hands out its text in pieces of at most step bytes, which lets a test place the breaks between
// reads anywhere in a line. TextSink gathers the output and counts the writes, and filtered()
// joins the two for one run. Two small classes that return errors stand in for a failing source
// and a full target, and a real pipe is used for FdSink.
class TextReader : public Reader {
 public:
  TextReader(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    // The smallest of the room in buf, the step and the rest of the text. Ten bytes with a step of
    // 4 come as 4, 4, 2 and then 0, which marks the end.
    const size_t k = std::min({n, step_, text_.size() - at_});
    std::copy_n(text_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t step_;
  size_t at_ = 0;
};

class TextSink : public Sink {
 public:
  base::Error write(const char* data, size_t n) override {
    ++writes;
    out.append(data, n);
    return {};
  }
  std::string out;
  int writes = 0;
};

// The caller starts dropped at zero. The default step of 1 MiB delivers short texts in a single
// read.
std::string filtered(const std::string& in, bool clean, int64_t& dropped, size_t step = 1 << 20) {
  TextReader r(in, step);
  TextSink s;
  EXPECT_FALSE(filterSQL(s, r, clean, dropped));
  return s.out;
}

TEST(FilterSQL, CleanDropsDatabaseSwitchesAndDefinersOnly) {
  // A plain statement may have blanks before it, but a version comment counts only at the very
  // start of the line. DEFINER goes where an = and an account follow; the word inside UNDEFINED or
  // in plain text stays.
  const struct {
    std::string in, out;
  } cases[] = {
      {"CREATE DATABASE shop;\n", ""},
      {"  create   database if not exists `x` ;\n", ""},
      {"USE `shop`;\n", ""},
      {"use shop;\n", ""},
      {"USE \"shop\";\n", ""},
      {"/*!40000 CREATE DATABASE `x` */;\n", ""},
      {"/*!32312 USE x*/;\n", ""},
      {"USE", "USE"},  // nothing to switch to
      {"USER_DATA;\n", "USER_DATA;\n"},
      {"INSERT INTO t VALUES ('USE x');\n", "INSERT INTO t VALUES ('USE x');\n"},
      {"CREATE TABLE t (id INT);\n", "CREATE TABLE t (id INT);\n"},
      {" /*!40000 CREATE DATABASE x */;\n", " /*!40000 CREATE DATABASE x */;\n"},
      {"/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */\n", "/*!50013 SQL SECURITY DEFINER */\n"},
      {"CREATE ALGORITHM=UNDEFINED DEFINER='app'@'%' VIEW v AS SELECT 1;\n",
       "CREATE ALGORITHM=UNDEFINED VIEW v AS SELECT 1;\n"},
      {"CREATE definer = root@localhost PROCEDURE p() BEGIN END;\n", "CREATE PROCEDURE p() BEGIN END;\n"},
      {"SELECT 'DEFINER is a word';\n", "SELECT 'DEFINER is a word';\n"},
      {"USE other", ""},  // the last line, without a line feed
      {"SELECT 1", "SELECT 1"},
  };
  for (const auto& c : cases) {
    int64_t dropped = 0;
    EXPECT_EQ(filtered(c.in, true, dropped), c.out) << c.in;
    // An empty output means that the one statement was left out and counted. Cutting a DEFINER
    // clause does not count.
    EXPECT_EQ(dropped, c.out.empty() ? 1 : 0) << c.in;
    int64_t none = 0;
    EXPECT_EQ(filtered(c.in, false, none), c.in) << "without clean: " << c.in;
    EXPECT_EQ(none, 0);
  }
}

TEST(FilterSQL, LinesLongerThanTheBufferStreamWholeInAnyReadSize) {
  // Three buffers and 17 bytes more, so a line spans several buffers and does not end on a
  // buffer's edge.
  const std::string big(3 * kImportBuffer + 17, 'x');
  const std::string keep = "INSERT INTO t VALUES ('" + big + "');\n";
  const std::string definer = "CREATE DEFINER=`a`@`b` VIEW v AS SELECT '" + big + "';\n";
  const std::string in = keep + "USE other;\n" + "CREATE DATABASE " + big + ";\n" + definer + "SELECT 2;\n" +
                         "USE " + big;
  const std::string want = keep + "CREATE VIEW v AS SELECT '" + big + "';\n" + "SELECT 2;\n";
  // Reads of 100003 and 4095 bytes break the lines at shifting places, which must not change the
  // result. The three dropped lines are USE other, the long CREATE DATABASE and the last USE,
  // which has no line feed.
  for (size_t step : {size_t{1} << 20, size_t{100003}, size_t{4095}}) {
    int64_t dropped = 0;
    const std::string out = filtered(in, true, dropped, step);
    EXPECT_EQ(out.size(), want.size()) << "read size " << step;
    // Compared as a truth value so that a failure does not print the long texts.
    EXPECT_TRUE(out == want) << "read size " << step;
    EXPECT_EQ(dropped, 3) << "read size " << step;
  }
}

TEST(FilterSQL, ShortLinesReachTheSinkInLargeWrites) {
  std::string in;
  for (int i = 0; i < 100000; ++i) in += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
  TextReader r(in, 1 << 20);
  TextSink s;
  int64_t dropped = 0;
  ASSERT_FALSE(filterSQL(s, r, true, dropped));
  EXPECT_EQ(s.out, in);
  // Allows one write for each full buffer and two more. A write for each of the 100000 lines would
  // go far beyond that.
  EXPECT_LE(s.writes, static_cast<int>(in.size() / kImportBuffer) + 2);
}

TEST(FilterSQL, ReadAndWriteErrorsEndIt) {
  class Failing : public Reader {
    base::Result<size_t> read(char*, size_t) override { return base::Error("read /x: input/output error"); }
  } failing;
  TextSink s;
  int64_t dropped = 0;
  // The reader's error must come back unchanged whether or not the lines are being filtered.
  for (bool clean : {false, true}) {
    base::Error e = filterSQL(s, failing, clean, dropped);
    EXPECT_EQ(e.text(), "read /x: input/output error");
  }
  class Full : public Sink {
    base::Error write(const char*, size_t) override { return base::Error("write pipe: broken pipe"); }
  } full;
  TextReader r("SELECT 1;\n", 100);
  EXPECT_EQ(filterSQL(full, r, true, dropped).text(), "write pipe: broken pipe");
}

// A client killed while the copy still writes (a cancelled import) leaves
// the pipe without a reader: the write fails and says so, and the SIGPIPE
// it raises does not end the process, which in the test programs does not
// ignore the signal.
TEST(FdSink, AClientGoneEndsTheWriteNotTheProcess) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  // The read end is already closed, so the first write finds no reader. The test closes p[1]
  // itself once filterSQL has returned.
  FdSink sink(p[1]);
  TextReader r("INSERT INTO t VALUES (1);\n", 100);
  int64_t dropped = 0;
  const base::Error e = filterSQL(sink, r, false, dropped);
  ::close(p[1]);
  EXPECT_TRUE(sink.readerGone());
  EXPECT_NE(e.text().find("pipe"), std::string::npos) << e.text();
}

TEST(ImportTexts, SizesTimesAndProgress) {
  // KB values are cut off, not rounded: 1048575 bytes are one short of 1 MB and give 1023 KB. MB
  // has one decimal and GB two, with a decimal comma; 3 << 29 is one and a half GB.
  const std::pair<int64_t, const char*> sizes[] = {
      {0, "0 KB"},         {1023, "0 KB"},         {1024, "1 KB"},
      {1048575, "1023 KB"}, {1 << 20, "1,0 MB"},     {12897484, "12,3 MB"},
      {int64_t{3} << 29, "1,50 GB"}, {int64_t{5} << 30, "5,00 GB"},
  };
  for (const auto& [n, text] : sizes) EXPECT_EQ(fmtSize(n), text) << n;
  EXPECT_EQ(fmtElapsed(0), "0s");
  EXPECT_EQ(fmtElapsed(45), "45s");
  EXPECT_EQ(fmtElapsed(125), "2m5s");
  EXPECT_EQ(fmtElapsed(3600), "1h0m0s");

  // A total of zero gives 0 instead of a division by zero.
  EXPECT_EQ(importPercent(5, 0), 0);
  EXPECT_EQ(importPercent(50, 100), 50);
  EXPECT_EQ(importPercent(1, 3), 33);
  EXPECT_EQ(importPercent(999, 1000), 99);
  EXPECT_EQ(importPercent(1000, 1000), 99) << "100 only when the import is done";
  const int64_t mb = 1 << 20;
  // After 2.5 s no remaining time is shown yet. After 10 s, half of the data done means another 10
  // s.
  EXPECT_EQ(importDetail(50 * mb, 100 * mb, 2.5), "50,0 MB von 100,0 MB");
  EXPECT_EQ(importDetail(50 * mb, 100 * mb, 10), "50,0 MB von 100,0 MB · noch ca. 10s");
  // 1 MB in 61 s leaves 99 MB at 61 s each: 6039 s, or 1h40m39s. With nothing done or nothing
  // left, as in the two checks below, no estimate appears.
  EXPECT_EQ(importDetail(mb, 100 * mb, 61), "1,0 MB von 100,0 MB · noch ca. 1h40m39s");
  EXPECT_EQ(importDetail(0, 100 * mb, 10), "0 KB von 100,0 MB");
  EXPECT_EQ(importDetail(100 * mb, 100 * mb, 10), "100,0 MB von 100,0 MB");
}

TEST(ImportTexts, BatchValuesAreUnescaped) {
  // In the last pair the first backslash escapes the second, so the t stays a letter; replacing \t
  // on its own would wrongly give a tab. A lone backslash at the end is kept. The text with a zero
  // byte needs its length of 2, as a C string would stop before it.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},   {"a\\tb", "a\tb"},     {"a\\nb", "a\nb"},
      {"a\\\\b", "a\\b"},   {"x\\0", std::string("x\0", 2)}, {"end\\", "end\\"},
      {"a\\\\tb", "a\\tb"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unescapeBatch(in), out) << in;
}

}  // namespace
}  // namespace hostagent
