// Starting outside programs: always an argument list, never a shell line.
// Every program runs in a process group of its own, so a time-out or a
// cancellation ends the whole group (Debian ships shell wrappers that fork).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

struct ProcessOptions {
  std::vector<std::string> extraEnv;          // name=value, after the inherited ones
  bool inheritEnv = true;                     // false: extraEnv is the whole environment
  std::optional<std::string> input;           // standard input; /dev/null when absent
  std::chrono::milliseconds timeout{30 * 60 * 1000};
  std::function<void(std::string_view)> onOutput;  // every chunk as it arrives
  bool keepOutput = true;  // false: the output goes only to onOutput (a dump of any size)
  std::stop_token stop;                       // cancellation ends the group too
  bool mergeStderr = true;  // standard error into the same buffer, else into ProcessResult::errors
  std::optional<uid_t> uid;                   // run as this user (root only)
  std::optional<gid_t> gid;
  std::string workDir;
  // Descriptors the program gets as its standard input or output in place
  // of input and of the collected output (files of any size pass this way).
  int stdinFd = -1;
  int stdoutFd = -1;
  // Caps on what is kept of the output and of standard error kept apart (0:
  // none). Output beyond its cap ends the whole group (outputExceeded);
  // standard error beyond its cap is read and dropped, but for its last
  // maxErrorsTail bytes, which follow the first ones (after "…" when
  // something between them was dropped): a long message keeps its end,
  // where the reason usually stands.
  size_t maxOutput = 0;
  size_t maxErrors = 0;
  size_t maxErrorsTail = 0;
};

struct ProcessResult {
  std::string output;  // standard output and standard error in arrival order
  std::string errors;  // standard error, when kept apart
  // Empty when the program exited with status 0; else Go-style texts such as
  // "exit status 1", "signal: killed" or the start failure.
  std::string failure;
  int exitCode = -1;
  bool started = false;
  bool timedOut = false;  // ended by the time-out (not by the stop token)
  bool outputExceeded = false;
};

// write(2) to a pipe whose reader may have gone: EPIPE comes back as an
// error, and the SIGPIPE it raises never ends this process, also where the
// signal is not ignored (the test programs, a library's host).
ssize_t WriteWithoutSIGPIPE(int fd, const char* data, size_t size);

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts = {});

// Looks a program up on PATH like a shell would; "" when not found.
std::string LookPath(const std::string& program);

}  // namespace base
