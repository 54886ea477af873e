// Reloads of the machine's nginx and PHP-FPM that return once the servers
// run the configuration read anew, not when the signal has gone out.
#pragma once

#include <sys/types.h>

#include <set>

namespace systest {

// The processes whose parent is pid (nginx's workers, PHP-FPM's children).
std::set<pid_t> ChildrenOf(pid_t pid);

// SIGHUP to nginx's master; true once every worker is one it started
// after it (an old worker ends when its last request is answered).
bool ReloadNginx(pid_t master);

// SIGUSR2 to PHP-FPM's master; true once it says it is ready again.
bool ReloadFpm(pid_t master);

}  // namespace systest
