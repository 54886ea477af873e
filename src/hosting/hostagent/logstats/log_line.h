// One line of nginx's combined access-log format, taken apart without
// copying: every text is a view into the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hostagent {

struct logLine {
  std::string_view Addr;
  int64_t Time = 0;  // unix seconds
  std::string_view Method, Path;
  int Status = 0;
  int64_t Bytes = 0;
  std::string_view Referrer, UserAgent;
};

// The hour of a line read before: lines of the same hour then skip the
// calendar.
struct logHour {
  char text[26];  // the time as logged
  int64_t start = 0;  // unix seconds of its full hour
  bool valid = false;
};

// Whether the line is usable; out is filled as far as it was read.
bool parseLine(std::string_view line, logLine& out, logHour* memo = nullptr);

// nginx's local time "10/Oct/2024:13:55:36 +0200" as unix seconds.
bool parseLogTime(std::string_view text, int64_t& unix, logHour* memo = nullptr);

// The path up to the first "?" or "#", cut to 120 bytes and "…".
std::string pageKey(std::string_view path);

// The page key without its copy when no cut is needed.
std::string_view pageKeyView(std::string_view path, std::string& cutStore);

}  // namespace hostagent
