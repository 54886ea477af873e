// The mail server as a whole: the server-wide settings, the installation
// jobs of the server, its certificate and the webmail, and the antivirus
// switch.
#include <map>

#include "agent/call.h"
#include "base/text.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostweb/certs/cert_jobs.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/mail/mail_state.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

// There is no antivirus field: mailSettings leaves that flag as it is stored, and mailAntivirus
// changes it when its job is done.
struct MailSettingsBody {
  std::string Hostname, Email, SpamLevel;
  bool Greylist = false;
  int64_t MaxSizeMB = 0;
  static constexpr auto jsonFields() {
    using B = MailSettingsBody;
    return std::tuple{json::field("hostname", &B::Hostname), json::field("email", &B::Email),
                      json::field("spam_level", &B::SpamLevel), json::field("greylist", &B::Greylist),
                      json::field("max_size_mb", &B::MaxSizeMB)};
  }
};

struct ServerSwitchBody {
  bool On = false;
  static constexpr auto jsonFields() { return std::tuple{json::field("on", &ServerSwitchBody::On)}; }
};

}  // namespace

// The common end of the install, certificate and webmail handlers. It writes the response on
// success and on failure, so a caller must have written none before and must add nothing after.
void h::startMailJob(web::Request& r, web::Response& w, const std::string& action, const json::Raw& value,
                     const std::string& text) {
  // Read as plain text pairs, so the job's reply is passed on without its keys being known here.
  std::map<std::string, std::string> reply;
  json::Raw data;
  if (base::Error e = agent::CallRaw(action, &value, &data)) {
    web::Fail(w, 400, e.text());
    return;
  }
  (void)json::Unmarshal(data.text, reply);
  // Logged once the agent has taken the job, so the entry tells of the start and not of the
  // outcome; the 202 below says the same to the browser.
  s->LogAct(web::CurrentUser(r), text);
  web::WriteJSON(w, 202, reply);
}

void h::mailSettings(web::Request& r, web::Response& w) {
  MailSettingsBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  // Trimmed and put in lower case before the check, so " Mail.Example.de " is tested and stored as
  // "mail.example.de".
  const std::string host = base::ToLower(base::TrimSpace(body.Hostname));
  // An empty host name passes this check; mailInstall and mailCert refuse to start while none is
  // stored.
  if (!host.empty() && !hostagent::ValidDomain(host)) {
    web::Fail(w, 400, "Mail-Hostname ungültig – z. B. mail.beispiel.de");
    return;
  }
  if (body.SpamLevel != "low" && body.SpamLevel != "medium" && body.SpamLevel != "high") {
    web::Fail(w, 400, "ungültige Spam-Stufe");
    return;
  }
  // Both ends are allowed. The body's default of 0 is below the range, so a size has to be given.
  if (body.MaxSizeMB < 1 || body.MaxSizeMB > 500) {
    web::Fail(w, 400, "Mailgröße zwischen 1 und 500 MB");
    return;
  }
  // Held from reading the state to the end of the save, so no other change that takes this lock
  // can come between and be overwritten.
  auto lock = lockMail();
  // Only the five settings below are replaced in the state just read; mailboxes, aliases, domains
  // and the antivirus flag go back as they were.
  MailState st = mailState();
  st.Hostname = host;
  st.Email = std::string(base::TrimSpace(body.Email));
  st.SpamLevel = body.SpamLevel;
  st.Greylist = body.Greylist;
  st.MaxSizeMB = body.MaxSizeMB;
  auto saved = saveMail(r, "E-Mail-Einstellungen gespeichert", st);
  if (saved.err) {
    web::Fail(w, 400, saved.err.text());
    return;
  }
  web::WriteJSON(w, 200, savedReply(json::Object().set("ok", true), saved.value));
}

void h::mailInstall(web::Request& r, web::Response& w) {
  const MailState st = mailState();
  if (st.Hostname.empty()) {
    web::Fail(w, 400, "bitte zuerst den Mail-Hostnamen speichern");
    return;
  }
  // The job gets the stored configuration and nothing from the request, so settings typed but not
  // yet saved have no effect on it.
  startMailJob(r, w, "mail.install", json::ToRaw(st.config()), "E-Mail-Server wird installiert");
}

void h::mailCert(web::Request& r, web::Response& w) {
  const MailState st = mailState();
  if (st.Hostname.empty() || st.Email.empty()) {
    web::Fail(w, 400, "Mail-Hostname und E-Mail für Let's Encrypt fehlen");
    return;
  }
  startMailJob(r, w, "mail.cert", json::ToRaw(json::Object().set("hostname", st.Hostname).set("email", st.Email)),
               "Zertifikat für " + st.Hostname + " angefordert");
}

void h::mailWebmail(web::Request& r, web::Response& w) {
  const MailState st = mailState();
  startMailJob(r, w, "mail.webmail", json::ToRaw(json::Object().set("hostname", st.Hostname)),
               "Webmail wird installiert");
}

void h::mailAntivirus(web::Request& r, web::Response& w) {
  ServerSwitchBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  JobReply job;
  if (base::Error e = agent::Call("mail.antivirus", json::Object().set("on", body.On), job)) {
    web::Fail(w, 400, e.text());
    return;
  }
  // Copied out of the request and the body now, because both are gone when the job ends and the
  // callback runs.
  const std::string user = web::CurrentUser(r);
  const bool on = body.On;
  // A copy for the same reason: the callback must not depend on the object that handled this
  // request.
  h self = *this;
  // The flag follows the job: it is stored (and the scanner's rspamd file
  // written) only once the scanner is really installed or stopped, into the
  // state as it is then, so changes made while the job ran are kept.
  s->WatchJob(job.Job, [self, user, on](const agent::Job& done) {
    // A job that ends in any other way leaves the stored flag as it was.
    if (done.Status != "done") return;
    // Taken only now and not while the job runs, so other mail changes need not wait for a long
    // installation.
    auto lock = lockMail();
    MailState st = self.mailState();
    st.Antivirus = on;
    (void)self.saveMailAs(user, on ? "Virenscanner eingeschaltet" : "Virenscanner ausgeschaltet", st);
  });
  // Sent while the job may still be running: until the callback has saved the flag, the mail
  // overview goes on showing the old one.
  web::WriteJSON(w, 202, job);
}

}  // namespace hostweb
