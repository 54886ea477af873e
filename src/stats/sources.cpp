/*
 * Reads files below a chosen root and parses the numbers in them; readOrEmpty and the parsers
 * replace an error with an empty string or 0.
 */
#include "stats/sources.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/files.h"

namespace stats {

base::Result<std::string> Sources::read(std::string_view absolute) const { return base::ReadFile(file(absolute)); }

std::string Sources::readOrEmpty(std::string_view absolute) const {
  auto content = read(absolute);
  return content.err ? std::string() : std::move(content.value);
}

uint64_t ParseUint(std::string_view text) {
  uint64_t v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be the number: "12" gives 12, while "12 kB", " 12" and a value beyond 64
  // bits give 0.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return 0;
  return v;
}

double ParseFloat(std::string_view text) {
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace stats
