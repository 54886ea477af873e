/*
 * Runs the agent as a child process and talks to its socket. The constructor makes the folders and
 * the environment, then start() forks and returns only once the agent listens; stop() ends the
 * child and waits for it. The agent's standard error goes to a file, which start() polls for the
 * sign of readiness and tests read through logText(). RawExchange stands apart and needs no more
 * than a socket path.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/standins.h"

namespace testenv {

AgentProcess::AgentProcess(bool dryRun, std::vector<std::string> extraEnv, std::vector<std::string> launcher)
    : launcher_(std::move(launcher)) {
  for (const char* d : {"etc", "run", "log", "data", "opt", "www"}) ::mkdir(dir_.sub(d).c_str(), 0755);
  // The folder of fakes comes first in PATH, so its programs are found before the system's. The
  // check of getenv is needed because a std::string cannot be built from a null pointer.
  env_ = {"PANEL_ETC=" + dir_.sub("etc"),   "PANEL_RUN=" + dir_.sub("run"),   "PANEL_LOG=" + dir_.sub("log"),
          "PANEL_DATA=" + dir_.sub("data"), "PANEL_OPT=" + dir_.sub("opt"),   "PANEL_WWW=" + dir_.sub("www"),
          "PATH=" + SourceDir() + "/tests/fakes:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
  if (dryRun) env_.push_back("PANEL_DRYRUN=1");
  SetEntries(env_, StandInEnv());
  SetEntries(env_, extraEnv);
  start();
}

void AgentProcess::start() {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // This process's own PANEL_ entries may point to another agent, since pointHere() sets them
    // here. Names that env_ brings along are skipped too, as a name listed twice would leave it
    // open which one the child sees.
    if (entry.rfind("PANEL_", 0) != 0 && !HasEntry(env_, entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
  }
  envStrings.insert(envStrings.end(), env_.begin(), env_.end());
  std::vector<char*> envp;
  // The pointers lead into envStrings, which must not grow any more from here on. All of this is
  // built before the fork, so the child has little left to do but exec.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = KovraBinary();
  std::string logPath = dir_.sub("agent.stderr");
  std::vector<std::string> args = launcher_;
  if (args.empty()) {
    args = {"kovra", "agent"};
  } else {
    // The agent's path has to be appended before bin is replaced by the launcher. execve does not
    // search PATH, so launcher_[0] must be a path.
    args.push_back(bin);
    args.push_back("agent");
    bin = launcher_[0];
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A second start must not take the first one's "lauscht auf" for its own.
  if (::truncate(logPath.c_str(), 0) != 0 && errno != ENOENT) throw std::runtime_error("agent log not emptied");
  pid_ = ::fork();
  if (pid_ == 0) {
    // Appending, so that the log can be emptied under the running agent.
    IntoTestChild(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644));
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  pointHere();
  // A loaded machine (or a sanitizer build) may take seconds to start it.
  for (int i = 0; i < 3000; ++i) {
    struct stat st;
    // Both signs are required: a socket file could remain from an earlier run, while the log was
    // emptied just before the fork.
    if (::stat(socketPath().c_str(), &st) == 0 && logText().find("lauscht auf") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // When the constructor throws, the destructor does not run, so the child has to be ended here.
  stop();
  throw std::runtime_error("agent did not start: " + logText());
}

AgentProcess::~AgentProcess() { stop(); }

void AgentProcess::pointHere() const {
  ::setenv("PANEL_RUN", dir_.sub("run").c_str(), 1);
  ::setenv("PANEL_LOG", dir_.sub("log").c_str(), 1);
  ::setenv("PANEL_DATA", dir_.sub("data").c_str(), 1);
}

void AgentProcess::stop() {
  // Makes a second call harmless, and keeps the -1 away from kill(), where it would mean every
  // process that may be signalled.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string AgentProcess::logText() const { return ReadText(dir_.sub("agent.stderr")); }

void AgentProcess::clearLog() {
  // The agent appends, so its next line lands at the start of the emptied file and not behind a
  // gap of NUL bytes.
  if (::truncate(dir_.sub("agent.stderr").c_str(), 0) != 0) throw std::runtime_error("agent log not emptied");
}

std::vector<std::string> AgentProcess::env() const { return env_; }

// The agent's side of a connection it accepted carries the socket's path
// in /proc/net/unix, in state 03 (connected) until the agent has answered
// and closed it.
void AgentProcess::waitIdle() const {
  const std::string path = socketPath();
  auto busy = [&] {
    std::ifstream in("/proc/net/unix");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string num, refs, proto, flags, type, state, inode, name;
      // Lines of unnamed sockets have no eighth field and fail the extraction. The listening
      // socket has the same path, but not state 03, so it does not count as busy.
      if (fields >> num >> refs >> proto >> flags >> type >> state >> inode >> name && name == path && state == "03") {
        return true;
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (busy()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the agent is still answering a request");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string RawExchange(const std::string& socketPath, const std::string& bytes, bool shutWrite) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // addr starts out zeroed and the last byte is never written, so the path ends in a NUL; a longer
  // one is cut.
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  // The agent may close before it has read everything. MSG_NOSIGNAL turns that into an ignored
  // error instead of a SIGPIPE that would end the test program.
  if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (shutWrite) ::shutdown(fd, SHUT_WR);
  struct timeval tv = {10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means that the agent closed, a negative value an error or 10 seconds of silence. Either
    // way the bytes received so far are returned, so no answer gives an empty string.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace testenv
