/*
 * Switches the ClamAV services on or off through apt and systemctl. The action does not do this
 * itself: it starts a job that calls mailAntivirus and answers with the job's id, so the outcome
 * is found in the job and not in the reply.
 */
#include "hosting/hostagent/mail/mail_antivirus.h"

#include "agent/jobs.h"
#include "agent/registry.h"
#include "agent/system/apt.h"

namespace hostagent {
namespace {

struct AntivirusRequest {
  bool On = false;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("on", &AntivirusRequest::On)}; }
};

}  // namespace

base::Error mailAntivirus(agent::Writer& log, bool on) {
  // Stops both services and keeps them from starting at boot, but leaves the packages installed.
  if (!on) return agent::Run(&log, {}, "systemctl", {"disable", "--now", "clamav-daemon", "clamav-freshclam"}).err;
  // Runs on every switch-on, also when the packages are there already; if it fails, the services
  // are not enabled.
  if (auto r = agent::AptGet(log, {"install", "-y", "-q", "clamav-daemon", "clamav-freshclam"});
      r.err) {
    return r.err;
  }
  return agent::Run(&log, {}, "systemctl", {"enable", "--now", "clamav-freshclam", "clamav-daemon"}).err;
}

void registerMailAntivirusAction() {
  agent::Register("mail.antivirus", [](const base::json::Raw& params) -> base::Result<base::json::Raw> {
    AntivirusRequest req;
    (void)agent::Decode(params, req);
    const bool on = req.On;
    // The job gets its own copy of the flag, because the request ends with this handler.
    const std::string id = agent::StartJob("mail.antivirus", "Virenscanner",
                                           [on](agent::Writer& log) -> base::Result<base::json::Raw> {
                                             if (base::Error e = mailAntivirus(log, on)) return e;
                                             return agent::NoResult();
                                           });
    return agent::JobReply(id);
  });
}

}  // namespace hostagent
