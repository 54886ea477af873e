#include "base/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"

extern char** environ;

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool isExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::string> buildEnv(const std::vector<std::string>& extra, bool inherit) {
  std::vector<std::string> env;
  for (char** e = environ; inherit && e && *e; ++e) env.emplace_back(*e);
  for (const auto& entry : extra) {
    size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    for (auto it = env.begin(); it != env.end();) {
      if (it->compare(0, name.size() + 1, name + "=") == 0) {
        it = env.erase(it);
      } else {
        ++it;
      }
    }
    env.push_back(entry);
  }
  return env;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return "signal: " + lowerFirst(name ? name : std::to_string(WTERMSIG(status)));
  }
  return "exit status " + std::to_string(status);
}

// The child's standard input (-1: none), output and error.
struct ChildIO {
  int in, out, err;
};

// Starts the program the way vfork does, without a copy of the caller's
// memory: the start costs the same however large and busy the agent is,
// where a fork copies its page tables and makes its threads fault on every
// page they write until the child has started the program. The program
// gets a process group of its own, no blocked signals, the default action
// for SIGPIPE and only the three standard descriptors. Returns 0 or the
// error of the start.
int spawnChild(const std::string& path, char** argv, char** envp, const ChildIO& io, const ProcessOptions& opts,
               pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&actions)) return e;
  if (int e = ::posix_spawnattr_init(&attr)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return e;
  }
  sigset_t none, pipeOnly;
  sigemptyset(&none);
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  int err = 0;
  auto step = [&err](int e) {
    if (!err) err = e;
  };
  if (io.in >= 0) step(::posix_spawn_file_actions_adddup2(&actions, io.in, 0));
  step(::posix_spawn_file_actions_adddup2(&actions, io.out, 1));
  step(::posix_spawn_file_actions_adddup2(&actions, io.err, 2));
  // whatever a library may have opened without close-on-exec
  step(::posix_spawn_file_actions_addclosefrom_np(&actions, 3));
  if (!opts.workDir.empty()) step(::posix_spawn_file_actions_addchdir_np(&actions, opts.workDir.c_str()));
  step(::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  step(::posix_spawnattr_setpgroup(&attr, 0));
  step(::posix_spawnattr_setsigmask(&attr, &none));
  step(::posix_spawnattr_setsigdefault(&attr, &pipeOnly));
  if (!err) err = ::posix_spawn(pid, path.c_str(), &actions, &attr, argv, envp);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return err;
}

// The same through fork, for a program that runs as another user (which a
// spawn cannot set). After the fork only async-signal-safe calls are made.
int forkChild(const std::string& path, char** argv, char** envp, const ChildIO& io, const ProcessOptions& opts,
              pid_t* pid) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return errno;
  *pid = ::fork();
  if (*pid < 0) {
    const int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return e;
  }
  if (*pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (io.in >= 0) ::dup2(io.in, 0);
    ::dup2(io.out, 1);
    ::dup2(io.err, 2);
    int errFd = errPipe[1];
    if (errFd <= 2) errFd = ::fcntl(errFd, F_DUPFD_CLOEXEC, 3);
    // Nothing but the three standard descriptors and the error pipe survives,
    // whatever a library may have opened without close-on-exec.
    if (::close_range(3, static_cast<unsigned>(errFd) - 1, 0) != 0 ||
        ::close_range(static_cast<unsigned>(errFd) + 1, ~0U, 0) != 0) {
      for (int fd = 3; fd < 4096; ++fd) {
        if (fd != errFd) ::close(fd);
      }
    }
    int err = 0;
    if (!opts.workDir.empty() && ::chdir(opts.workDir.c_str()) != 0) err = errno;
    if (!err && opts.gid) {
      gid_t g = *opts.gid;
      if (::setgroups(1, &g) != 0 || ::setgid(g) != 0) err = errno;
    }
    if (!err && opts.uid && ::setuid(*opts.uid) != 0) err = errno;
    if (!err) {
      ::execve(path.c_str(), argv, envp);
      err = errno;
    }
    ssize_t ignored = ::write(errFd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(*pid, *pid);  // also from here, so the group exists before any kill
  ::close(errPipe[1]);
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (got != static_cast<ssize_t>(sizeof childErr)) return 0;
  int status;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return childErr;
}

}  // namespace

// A write to the program's input that cannot take this process with it: a
// program may end before it has read all its input, and the SIGPIPE of the
// write would end every process that has not set the signal aside (the
// test programs, a library's host). The signal is held back for the write
// and, when the write raised it, taken away before it is let through again.
ssize_t WriteWithoutSIGPIPE(int fd, const char* data, size_t size) {
  sigset_t pipeOnly, before;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !sigismember(&before, SIGPIPE)) {
    const struct timespec now = {0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return n;
}

std::string LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return isExecutable(program) ? program : "";
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const auto& dir : Split(path, ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (isExecutable(candidate)) return candidate;
  }
  return "";
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts) {
  ProcessResult res;
  const std::string path = LookPath(program);
  if (path.empty()) {
    res.failure = "exec: \"" + program + "\": executable file not found in $PATH";
    return res;
  }

  // Everything the child needs is prepared before it is started.
  std::vector<std::string> envStrings = buildEnv(opts.extraEnv, opts.inheritEnv);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings;
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2] = {-1, -1}, inPipe[2] = {-1, -1}, stderrPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || (opts.input && ::pipe2(inPipe, O_CLOEXEC) != 0) ||
      (!opts.mergeStderr && ::pipe2(stderrPipe, O_CLOEXEC) != 0)) {
    res.failure = "pipe: " + lowerFirst(std::strerror(errno));
    for (int* p : {outPipe, inPipe, stderrPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    return res;
  }
  int devNull = -1;
  if (!opts.input && opts.stdinFd < 0) devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  const ChildIO io{opts.stdinFd >= 0 ? opts.stdinFd : opts.input ? inPipe[0] : devNull,
                   opts.stdoutFd >= 0 ? opts.stdoutFd : outPipe[1], opts.mergeStderr ? outPipe[1] : stderrPipe[1]};
  pid_t pid = -1;
  const int startErr = opts.uid || opts.gid ? forkChild(path, argv.data(), envp.data(), io, opts, &pid)
                                            : spawnChild(path, argv.data(), envp.data(), io, opts, &pid);
  closeFd(outPipe[1]);
  closeFd(inPipe[0]);
  closeFd(stderrPipe[1]);
  closeFd(devNull);
  if (startErr != 0) {
    closeFd(outPipe[0]);
    closeFd(inPipe[1]);
    closeFd(stderrPipe[0]);
    res.failure = "fork/exec " + path + ": " + lowerFirst(std::strerror(startErr));
    return res;
  }
  res.started = true;
  // Readable once the program has ended, so the waits below wake at its end
  // instead of at their next tick: the output pipe often reports its end a
  // moment before the program can be reaped. Without one (an old kernel)
  // the ticks alone serve. (Called directly: Debian 12's C library declares
  // pidfd_open without C linkage for C++.)
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  std::string_view pendingInput;
  if (opts.input) {
    pendingInput = *opts.input;
    ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    if (pendingInput.empty()) closeFd(inPipe[1]);
  }

  const auto deadline = Clock::now() + opts.timeout;
  bool exited = false, killed = false;
  int status = 0;
  Clock::time_point drainUntil{};
  char buf[65536];
  auto killGroup = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    killed = true;
  };
  // Standard error past maxErrors: its last maxErrorsTail bytes, and
  // whether more was dropped before them.
  std::string errorsTail;
  bool errorsDropped = false;
  auto readErrors = [&] {
    ssize_t n = ::read(stderrPipe[0], buf, sizeof buf);
    if (n > 0) {
      size_t keep = static_cast<size_t>(n);
      if (opts.maxErrors) keep = std::min(keep, opts.maxErrors - std::min(opts.maxErrors, res.errors.size()));
      res.errors.append(buf, keep);
      if (keep < static_cast<size_t>(n)) {
        if (opts.maxErrorsTail == 0) {
          errorsDropped = true;
        } else {
          errorsTail.append(buf + keep, static_cast<size_t>(n) - keep);
          if (errorsTail.size() > 2 * opts.maxErrorsTail) {
            errorsTail.erase(0, errorsTail.size() - opts.maxErrorsTail);
            errorsDropped = true;
          }
        }
      }
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      closeFd(stderrPipe[0]);
    }
  };
  auto joinErrors = [&] {
    if (errorsTail.size() > opts.maxErrorsTail) {
      errorsTail.erase(0, errorsTail.size() - opts.maxErrorsTail);
      errorsDropped = true;
    }
    if (errorsTail.empty()) return;
    if (errorsDropped) res.errors += "…";
    res.errors += errorsTail;
  };
  auto writeInput = [&] {
    ssize_t n = WriteWithoutSIGPIPE(inPipe[1], pendingInput.data(), pendingInput.size());
    if (n > 0) pendingInput.remove_prefix(static_cast<size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EINTR) pendingInput = {};
    if (pendingInput.empty()) closeFd(inPipe[1]);
  };
  while (outPipe[0] >= 0) {
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        // A daemon the program started may keep the pipe open; read what is
        // there, then stop.
        drainUntil = Clock::now() + std::chrono::milliseconds(1000);
      }
    }
    auto now = Clock::now();
    if (!exited && (now >= deadline || opts.stop.stop_requested())) {
      res.timedOut = now >= deadline;
      killGroup();
      break;
    }
    if (exited && now >= drainUntil) break;
    struct pollfd fds[4];
    int nfds = 0;
    fds[nfds++] = {outPipe[0], POLLIN, 0};
    int inIndex = -1, errIndex = -1;
    if (inPipe[1] >= 0) inIndex = nfds, fds[nfds++] = {inPipe[1], POLLOUT, 0};
    if (stderrPipe[0] >= 0) errIndex = nfds, fds[nfds++] = {stderrPipe[0], POLLIN, 0};
    if (!exited && pidFd >= 0) fds[nfds++] = {pidFd, POLLIN, 0};  // the end of a program whose output stays open
    int rc = ::poll(fds, static_cast<nfds_t>(nfds), 100);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (errIndex >= 0 && (fds[errIndex].revents & (POLLIN | POLLHUP | POLLERR))) readErrors();
    if (inIndex >= 0 && (fds[inIndex].revents & (POLLOUT | POLLERR | POLLHUP))) writeInput();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(outPipe[0], buf, sizeof buf);
      if (n > 0) {
        std::string_view chunk(buf, static_cast<size_t>(n));
        if (opts.maxOutput && res.output.size() + chunk.size() > opts.maxOutput) {
          res.outputExceeded = true;
          killGroup();
          break;
        }
        if (opts.keepOutput) res.output.append(chunk);
        if (opts.onOutput) opts.onOutput(chunk);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;  // end of output
      }
    }
  }
  // A program may close its output and go on running; the time-out and the
  // cancellation hold until it has exited, so its end is polled for.
  closeFd(outPipe[0]);
  while (!exited && !killed) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) {
      exited = true;  // also when someone else has reaped it: nothing left to wait for
      break;
    }
    if (Clock::now() >= deadline || opts.stop.stop_requested()) {
      res.timedOut = Clock::now() >= deadline;
      killGroup();
      break;
    }
    // Standard error kept apart and standard input are served meanwhile, so
    // the program never blocks on a pipe; otherwise this waits for its end
    // (or the next tick of the time-out). poll skips negative descriptors.
    struct pollfd fds[3] = {{stderrPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}, {pidFd, POLLIN, 0}};
    if (::poll(fds, 3, 20) <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) readErrors();
    if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) writeInput();
  }
  closeFd(inPipe[1]);
  // Standard error may still hold its last bytes; a daemon the program left
  // behind may hold it open, so this ends after a second.
  const auto errorsUntil = Clock::now() + std::chrono::milliseconds(1000);
  while (stderrPipe[0] >= 0 && !killed && Clock::now() < errorsUntil) {
    struct pollfd pfd = {stderrPipe[0], POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) break;
    readErrors();
  }
  closeFd(stderrPipe[0]);
  joinErrors();
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(pidFd);
  if (killed) {
    res.exitCode = -1;
    res.failure = "signal: killed";
    return res;
  }
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) res.failure = exitText(status);
  return res;
}

}  // namespace base
