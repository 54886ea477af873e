// The one logger: one line per event, whatever the text holds.
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace {

// What the logger wrote to standard error while fn ran.
template <class F>
std::string stderrOf(F fn) {
  // Redirects descriptor 2 itself to a file, so output is caught whether the logger writes through
  // stdio or straight to the descriptor. The file is read only after the old descriptor is back in
  // place.
  testenv::TempDir dir;
  const std::string path = dir.sub("stderr");
  std::fflush(stderr);
  // Keeps the real standard error open under a second number; without it the later dup2 would have
  // nothing to restore.
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Log, ControlCharactersCannotStartALineOfTheirOwn) {
  // The NUL case passes its length of 6, because a string built from the bare literal would stop
  // at the NUL.
  struct Case {
    std::string text, line;
  } cases[] = {
      {"mail.apply: Fehler: ungültige Adresse x\n2026/01/01 00:00:00 Verbindung abgelehnt",
       "mail.apply: Fehler: ungültige Adresse x\\n2026/01/01 00:00:00 Verbindung abgelehnt"},
      {"a\rb", "a\\rb"},
      {std::string("nul\0da", 6), "nul\\x00da"},
      {"\t\a\b\f\v\x1b[2J\x1f\x7f", "\\t\\a\\b\\f\\v\\x1b[2J\\x1f\\x7f"},
      {"Größe für Bücher – „ok“ 🙂 \\n bleibt", "Größe für Bücher – „ok“ 🙂 \\n bleibt"},
      {"am Ende\n", "am Ende"},
      {"zwei am Ende\n\n", "zwei am Ende\\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string stamped = stderrOf([&] { base::LogLine(c.text); });
    // "2006/01/02 15:04:05 " and the line.
    ASSERT_GE(stamped.size(), 20u) << c.line;
    // The stamp takes 10 + 1 + 8 + 1 = 20 characters. The size check above must come first, since
    // substr throws when the output is shorter than that.
    EXPECT_EQ(stamped.substr(20), c.line + "\n") << c.line;
    EXPECT_EQ(stderrOf([&] { base::LogRaw(c.text); }), c.line + "\n") << c.line;
  }
  EXPECT_EQ(stderrOf([] { base::Logf("{}: Fehler: {}", "fm", "a\nb"); }).substr(20), "fm: Fehler: a\\nb\n");
}

}  // namespace
