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

// Whether the line is usable; out is filled as far as it was read.
bool parseLine(std::string_view line, logLine& out);

// nginx's local time "10/Oct/2024:13:55:36 +0200" as unix seconds.
bool parseLogTime(std::string_view text, int64_t& unix);

// The path up to the first "?" or "#", cut to 120 bytes and "…".
std::string pageKey(std::string_view path);

// The page key without its copy when no cut is needed.
std::string_view pageKeyView(std::string_view path, std::string& cutStore);

}  // namespace hostagent
