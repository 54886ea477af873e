// Every agent handler runs outside programs and writes system files through
// these functions: one time-out, one shape of error text (program name and
// the last lines of its output), atomic file replacement, and one switch,
// the test mode (PANEL_DRYRUN=1), in which nothing is run, written or
// removed and each step is only logged.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/nofollow.h"

namespace agent {

// A byte sink such as a job's log.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view data) = 0;
};

// Keeps what it is given, for a log that is read afterwards.
struct TextWriter : Writer {
  std::string text;
  void write(std::string_view data) override { text.append(data); }
};

// Output and error come back together: the output is meaningful on failure too.
base::Result<std::string> Run(Writer* log, const std::vector<std::string>& env, const std::string& program,
                              const std::vector<std::string>& args);
// Standard input holds the text (secrets travel this way, never as arguments).
base::Result<std::string> RunInput(const std::string& input, const std::string& program,
                                   const std::vector<std::string>& args);

// The general form behind both, for callers that need a cancellation token,
// their own time-out or another user.
// A time-out that never comes in practice: for dumps and imports, which take
// as long as the data does.
inline constexpr std::chrono::hours kNoTimeLimit{24 * 365};

struct RunSpec {
  Writer* log = nullptr;
  std::vector<std::string> env;
  std::string program;
  std::vector<std::string> args;
  const std::string* input = nullptr;
  std::chrono::milliseconds timeout{30 * 60 * 1000};  // kNoTimeLimit for none
  std::stop_token stop;
  int errorLines = 6;
  bool logInput = false;  // test-mode line of RunInput
  bool* timedOut = nullptr;  // set to whether the time-out ended the program
};
base::Result<std::string> RunWith(const RunSpec& spec);

// Replaces path atomically with content and the given permission bits.
base::Error WriteFile(const std::string& path, std::string_view content, mode_t perm);
// The same for a file that belongs to uid:gid: owner and mode are set on the
// temporary file before its content goes in and before it takes the name,
// so it is never readable beyond them.
base::Error WriteFileOwned(const std::string& path, std::string_view content, mode_t perm, uid_t uid, gid_t gid);
// The same with the flush to disk after the rename, left to the result (see
// base::nofollow::WriteFileAtFlushLater); in test mode nothing is due.
base::Result<base::nofollow::PendingFlush> WriteFileFlushLater(const std::string& path, std::string_view content,
                                                               mode_t perm);
void RemoveFile(const std::string& path);

// The last n lines of text joined with " | ".
std::string lastLines(std::string_view text, size_t n);

}  // namespace agent
