#include "hosting/hostweb/mail/mail_refresh.h"

#include <optional>
#include <string>

#include "base/identity.h"
#include "base/log.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/mail/mail_state.h"

namespace hostweb {

void refreshMail(web::Server& s) {
  const std::string level = base::BuildLevel;
  auto lock = lockMail();
  bool current = false;
  std::optional<std::string> held;
  s.st().View([&](const store::Data& d) {
    auto it = d.Settings.find("mail_level");
    current = it != d.Settings.end() && it->second == level;
    if (auto m = d.Settings.find("mail"); m != d.Settings.end()) held = m->second;
  });
  if (current) return;
  MailState probe = defaultMailState();
  if (held) {
    if (base::Error e = base::json::Unmarshal(*held, probe)) {
      base::Logf("E-Mail: gespeicherte Einstellung nicht lesbar, nicht neu angewendet: {}", e.text());
      return;
    }
  }
  // Without a stored host name the panel never installed the mail server:
  // a Postfix that is there anyway is the administrator's own.
  const MailState st = h{&s}.mailState();
  bool applied = false;
  if (!probe.Hostname.empty()) {
    auto status = callMailStatus(st.Hostname);
    if (status.err) {
      base::Logf("E-Mail: Status nicht abfragbar – nächster Versuch beim nächsten Start: {}", status.err.text());
      return;
    }
    applied = status.value.Installed;
  }
  hostagent::MailApplyReply reply;
  if (applied) {
    auto sent = applyMail(st.config());
    if (sent.err) {
      base::Logf("E-Mail-Konfiguration nicht neu angewendet – nächster Versuch beim nächsten Start: {}", sent.err.text());
      return;
    }
    reply = sent.value;
    // An administrator who changed one of these by hand reads here that the
    // new version set it back, and from what.
    for (const auto& c : reply.Changed) base::Logf("E-Mail beim Start von Stand {} neu gesetzt: {}", level, c);
    for (const auto& w : reply.Warnings) base::Logf("E-Mail beim Start von Stand {} nicht übernommen: {}", level, w);
  }
  if (base::Error e = s.st().Update([&](store::Data& d) {
        d.Settings["mail_level"] = level;
        return base::Error();
      })) {
    base::Logf("E-Mail: Stand {} nicht gespeichert – nächster Versuch beim nächsten Start: {}", level, e.text());
    return;
  }
  if (!applied) return;
  base::Logf("E-Mail-Konfiguration für Stand {} neu angewendet{}", level,
             reply.Changed.empty() ? " – nichts geändert" : "");
}

}  // namespace hostweb
