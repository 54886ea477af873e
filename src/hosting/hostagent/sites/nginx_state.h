// What decides how nginx takes a new configuration in: whether systemd
// manages the services, and whether nginx runs at all.
#pragma once

namespace hostagent {

// Whether systemd is the service manager of this boot (its run-time
// folder, as systemd itself tells).
bool systemdRuns();

// Whether nginx runs: the pid file its main configuration names (Debian's
// /run/nginx.pid when it names none) holds the pid of a live process
// called nginx, the one `nginx -s reload` signals.
bool nginxRuns();

}  // namespace hostagent
