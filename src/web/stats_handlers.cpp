// Server statistics and the busiest processes.
#include "stats/stats.h"
#include "web/helpers.h"
#include "web/server.h"
#include "web/sysinfo.h"

namespace web {

void Server::serverStats(Request& r, Response& w) {
  stats::RangeResult range = stats::Range(r.query("range"));
  // Reading the snapshot sleeps through its 250 ms processor window, so the reply takes at least
  // that long, whatever range was asked for.
  SysInfo now = readSysInfo();
  writeJSON(w, 200, base::json::Object().set("totals", range.Totals).set("points", range.Points).set("now", now));
}

void Server::topProcs(Request&, Response& w) {
  writeJSON(w, 200, base::json::Object().set("procs", stats::Top(12)));
}

}  // namespace web
