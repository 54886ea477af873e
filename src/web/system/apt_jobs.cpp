// The system package jobs on the web side: the two routes that start them,
// the repeating check, and the stored result they share.
#include "web/system/apt_jobs.h"

#include <chrono>
#include <map>

#include "agent/apt_result.h"
#include "agent/call.h"
#include "base/log.h"
#include "web/helpers.h"
#include "web/server.h"

namespace web {
namespace {

constexpr auto kStale = std::chrono::hours(12);

}  // namespace

bool aptCheckDue(const std::string& stored, const base::Time& now) {
  agent::AptResult last;
  if (stored.empty() || base::json::Unmarshal(stored, last)) return true;
  return now.Sub(last.Checked) > kStale;
}

Handler Server::aptJob(const std::string& action, const std::string& title) {
  return [this, action, title](Request& r, Response& w) {
    std::map<std::string, std::string> reply;
    if (base::Error e = agent::CallResult(action, reply)) {
      fail(w, 502, e.text());
      return;
    }
    const std::string user = currentUser(r);
    WatchJob(reply["job"], [this, user, title](const agent::Job& job) {
      if (base::Error e = st_.Update([&](store::Data& d) {
            if (job.Status == "done") {
              d.Settings["apt_result"] = job.Result.text;
              d.Log(user, title);
            } else {
              d.Log(user, "Systemupdate fehlgeschlagen: " + job.Error);
            }
            return base::Error();
          })) {
        base::Logf("{}: Ergebnis nicht gespeichert: {}", title, e.text());
      }
    });
    writeJSON(w, 202, reply);
  };
}

void Server::autoAptPass() {
  std::string stored;
  st_.View([&](const store::Data& d) {
    auto it = d.Settings.find("apt_result");
    if (it != d.Settings.end()) stored = it->second;
  });
  if (!aptCheckDue(stored, base::Time::Now())) return;
  std::map<std::string, std::string> reply;
  if (agent::CallResult("apt.check", reply)) return;  // tried again in the next pass
  WatchJob(reply["job"], [this](const agent::Job& job) {
    if (job.Status != "done") return;
    // Unstored, the check is due again and runs in the next pass.
    if (base::Error e = st_.Update([&](store::Data& d) {
          d.Settings["apt_result"] = job.Result.text;
          return base::Error();
        })) {
      base::Logf("Paketprüfung nicht gespeichert: {}", e.text());
    }
  });
}

}  // namespace web
