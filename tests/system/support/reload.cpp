/*
 * Signals a master process, then waits for proof that it reloaded: nginx must show children in
 * /proc with no pid from before the signal, PHP-FPM is judged against a ready count taken
 * beforehand.
 */
#include "reload.h"

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "machine.h"
#include "support/testenv.h"

namespace systest {

std::set<pid_t> ChildrenOf(pid_t pid) {
  std::set<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (struct dirent* e = ::readdir(proc)) {
    const pid_t child = static_cast<pid_t>(std::atoi(e->d_name));
    if (child <= 0) continue;
    // The parent is the fourth field, after the name in parentheses.
    const std::string stat = testenv::ReadText("/proc/" + std::to_string(child) + "/stat");
    const size_t close = stat.rfind(')');
    // In "12 (nginx) S 34", the parent 34 starts four characters after the parenthesis; the last
    // one is sought because a name may contain some itself.
    if (close != std::string::npos && close + 4 < stat.size() && std::atoi(stat.c_str() + close + 4) == pid) {
      out.insert(child);
    }
  }
  ::closedir(proc);
  return out;
}

bool ReloadNginx(pid_t master) {
  if (master <= 0) return false;
  const std::set<pid_t> old = ChildrenOf(master);
  if (::kill(master, SIGHUP) != 0) return false;
  return WaitFor([&] {
    const std::set<pid_t> now = ChildrenOf(master);
    // No children at all is no proof of new workers, so the wait goes on.
    if (now.empty()) return false;
    for (pid_t p : now) {
      if (old.count(p)) return false;
    }
    return true;
  });
}

bool ReloadFpm(pid_t master) {
  if (master <= 0) return false;
  const int before = WebServers::fpmReadyCount();
  if (::kill(master, SIGUSR2) != 0) return false;
  return WebServers::waitFpmReady(before);
}

}  // namespace systest
