#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

std::string finish(std::string line) {
  line = ToValidUTF8(line);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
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
  writeAll(finish(std::move(line)));  // one write per event keeps lines whole
}

void LogRaw(std::string_view text) { writeAll(finish(std::string(text))); }

}  // namespace base
