// Bounded read-only commands of the system actions. Their output is parsed,
// so every program read here runs in the C locale: a server set up in
// German or French gives the same results.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace agent {

// The environment entry that fixes the language of a parsed program.
inline constexpr const char* kParseLocale = "LC_ALL=C";

// Looks the program up on PATH first (a missing one runs nothing and is the
// error); otherwise runs it within the limit and returns standard output and
// standard error together, trimmed, with the run's error. Unlike Run it
// behaves the same in test mode: it only reads.
base::Result<std::string> query(std::chrono::milliseconds limit, const std::string& program,
                                const std::vector<std::string>& args);

// "key=value" lines split at their first "="; lines without one are skipped,
// a later key wins.
std::map<std::string, std::string> splitKeyValueLines(const std::string& text);

}  // namespace agent
