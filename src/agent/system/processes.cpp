// task.kill.
#include "agent/system/processes.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "agent/registry.h"
#include "base/files.h"
#include "base/text.h"
#include "paths/paths.h"

namespace agent {
namespace {

// The target of a /proc link; a program replaced on disk (an update)
// reads "<path> (deleted)" and is still the same program.
std::string exeOf(const std::string& link) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0) return "";
  target.resize(static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
    target.resize(target.size() - deleted.size());
  }
  return target;
}

struct KillRequest {
  int64_t PID = 0;
  std::string Signal;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("PID", &KillRequest::PID), base::json::field("Signal", &KillRequest::Signal)};
  }
};

base::Result<json::Raw> taskKill(const json::Raw& params) {
  KillRequest req;
  if (base::Error e = Decode(params, req)) return e;
  if (base::Error e = killable(req.PID)) return e;
  const int sig = req.Signal == "KILL" ? SIGKILL : SIGTERM;
  if (!paths::DryRun() && ::kill(static_cast<pid_t>(req.PID), sig) != 0) {
    std::string text = std::strerror(errno);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return base::Error(text);
  }
  return Reply(json::Object().set("ok", true));
}

}  // namespace

base::Error killable(int64_t pid, const std::string& selfExe) {
  if (pid <= 1 || pid == ::getpid() || pid == ::getppid()) {
    return base::Error("dieser Prozess kann nicht beendet werden");
  }
  // A pid_t cannot hold it, so no such process exists; checked before any
  // narrowing could turn it into another (even into 1 or -1).
  if (pid > std::numeric_limits<pid_t>::max()) return base::Error("Prozess nicht gefunden");
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string exe = exeOf(proc + "/exe");
  if (!exe.empty() && !selfExe.empty() && exe == selfExe) {
    return base::Error("das Panel selbst kann hier nicht beendet werden – bitte unter Dienste neu starten");
  }
  auto status = base::ReadFile(proc + "/status");
  if (status.err) return base::Error("Prozess nicht gefunden");
  for (const auto& line : base::Split(status.value, "\n")) {
    if (line == "PPid:\t2") return base::Error("Kernel-Prozesse können nicht beendet werden");
  }
  return {};
}

base::Error killable(int64_t pid) {
  static const std::string self = exeOf("/proc/self/exe");
  return killable(pid, self);
}

void registerProcessAction() {
  (void)killable(0);  // the agent's own program is read once, before it could be replaced
  Register("task.kill", taskKill);
}

}  // namespace agent
