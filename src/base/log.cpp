#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/control_escape.h"
#include "base/text.h"

namespace base {
namespace {

void writeAll(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// One event is one line: text from a request (a name, an error carrying
// it) must not be able to end it and write lines that look like others. A
// final line feed ends the line; every other control character is written
// as an escape, the way Go's %q writes it. Everything else, UTF-8 included,
// stays as it is.
std::string finish(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::string valid = ToValidUTF8(text);
  std::string line;
  line.reserve(valid.size() + 1);
  for (const char c : valid) {
    if (!AppendControlEscape(line, static_cast<unsigned char>(c))) line.push_back(c);
  }
  line.push_back('\n');
  return line;
}

}  // namespace

void LogLine(std::string_view text) {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::localtime_r(&ts.tv_sec, &tm);
  char stamp[32];
  size_t n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(text);
  writeAll(finish(line));  // one write per event keeps lines whole
}

void LogRaw(std::string_view text) { writeAll(finish(text)); }

}  // namespace base
