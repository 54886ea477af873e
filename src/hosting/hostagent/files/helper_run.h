// Running the file-manager helper as a site's user, for the file manager's
// actions and for other agent code that reads a site's files (the SQL
// import). Whatever the helper prints may come from the site user (any of
// its processes can meddle with the helper), so callers get its output
// capped and must parse it strictly.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace hostagent {

// The program and arguments that run `fm <operation> <site root> …` for a
// site: through runuser as the site's user, in test mode directly.
struct HelperCommand {
  std::string program;
  std::vector<std::string> args;
};
HelperCommand helperCmd(const std::string& domain, const std::vector<std::string>& operands);

struct HelperRun {
  std::string domain;
  std::vector<std::string> operands;  // operation, path[, extra operand]
  std::chrono::milliseconds timeout{10 * 60 * 1000};
  std::stop_token stop;
  int stdinFd = -1;   // else nothing to read
  int stdoutFd = -1;  // else the output is collected, at most maxOutput bytes
  size_t maxOutput = 4 << 20;
};

struct HelperResult {
  std::string output;  // when collected
  base::Error err;     // already translated for the user
};

// Runs the helper in a process group of its own (runuser forks; the whole
// group ends on time-out). A run whose output passes maxOutput fails.
HelperResult runHelper(const HelperRun& run);

// The error of a failed run: the helper's own German text without its
// "Fehler: " prefix, system errors shortened and translated, or the way the
// process ended when it wrote nothing. Paths below siteRoot (when given)
// are shown as inside the site, and an overlong text keeps its start and
// its end.
base::Error helperErr(const std::string& failure, const std::string& errors, const std::string& siteRoot = "");

}  // namespace hostagent
