// The background task of the online update: continues an update of several
// steps in each new web process, notices a step that was rolled back, and
// otherwise checks the feed (Serve runs it every 6 hours).
#include "base/log.h"
#include "web/server.h"
#include "web/update/spool.h"

namespace web {

void Server::updatePass() {
  const std::string user = "system";
  bool due = storedSetting(st_, "update_continue") == "1";
  if (due) {
    const std::string tried = storedSetting(st_, "update_tried");
    auto checked = CheckUpdates();
    // The step handed over last is still first in the feed: the installer
    // rolled it back and the old level runs again.
    if (!checked.err && !checked.value.Steps.empty() &&
        std::to_string(checked.value.Steps.front().Level) == tried) {
      const std::string level = std::to_string(checked.value.Steps.front().Level);
      if (base::Error e = st_.Update([&](store::Data& d) {
            d.Settings["update_continue"] = "";
            d.Log(user, "Online-Update auf Stand " + level +
                            " ist fehlgeschlagen und wurde zurückgerollt – siehe Update-Protokoll");
            return base::Error();
          })) {
        base::Logf("Zurückgerolltes Online-Update nicht gespeichert: {}", e.text());
      }
      due = false;
    }
  }
  if (due) {
    OnlineStep handed = installOnline(user);
    if (handed.err) {
      base::Logf("Online-Update fortsetzen: {}", handed.err.text());
      const std::string text = handed.err.text();
      if (base::Error e = st_.Update([&](store::Data& d) {
            d.Settings["update_continue"] = "";
            if (text.find("bereits aktuell") == std::string::npos) d.Log(user, "Online-Update angehalten: " + text);
            return base::Error();
          })) {
        base::Logf("Angehaltenes Online-Update nicht gespeichert: {}", e.text());
      }
    }
    // Otherwise the installer normally restarts this process meanwhile.
  } else {
    auto checked = CheckUpdates();
    if (checked.err) base::Logf("Update-Prüfung: {}", checked.err.text());
  }
}

}  // namespace web
