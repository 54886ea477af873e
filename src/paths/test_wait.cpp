/*
 * Replaces a wait by a test's value, in dry-run mode only.
 */
#include "paths/test_wait.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "paths/paths.h"

namespace paths {

std::chrono::milliseconds TestWait(const char* name, std::chrono::milliseconds usual) {
  if (!DryRun()) return usual;
  const std::string text = Env(name);
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars stops at the first non-digit, so "50ms" is refused because end falls short of the
  // text's end.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms < 0) return usual;
  return std::chrono::milliseconds(ms);
}

}  // namespace paths
