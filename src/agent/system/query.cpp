/*
 * Runs programs under a time limit and splits property output into a map, so that callers can
 * chain the two and look values up by key.
 */
#include "agent/system/query.h"

#include "base/process.h"
#include "base/text.h"

namespace agent {

base::Result<std::string> query(std::chrono::milliseconds limit, const std::string& program,
                                const std::vector<std::string>& args) {
  if (base::LookPath(program).empty()) {
    return base::Error("exec: \"" + program + "\": executable file not found in $PATH");
  }
  base::ProcessOptions opts;
  opts.extraEnv = {kParseLocale};
  opts.timeout = limit;
  base::ProcessResult res = base::RunProcess(program, args, opts);
  std::string output(base::TrimSpace(res.output));
  if (res.failure.empty()) return output;
  // A failed run still carries its output, which callers may show in place of the error.
  return {output, base::Error(res.failure)};
}

std::map<std::string, std::string> splitKeyValueLines(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const auto& line : base::Split(text, "\n")) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // "A=b=c" gives key "A" and value "b=c".
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace agent
