/*
 * Loads the mail setting from the store, filters it for the agent, and writes it back once the
 * agent or a local check has accepted it. A change takes lockMail, reads with mailState, edits the
 * result and passes it to saveMail, which ends in saveMailAs. Two shapes are in play: MailState is
 * stored whole, while config() derives the narrower form that is applied or validated. The save
 * functions do not take the lock themselves, so the caller must hold it from load to store.
 */
#include "hosting/hostweb/mail/mail_state.h"

#include <algorithm>
#include <optional>
#include <set>

#include "agent/call.h"
#include "base/log.h"
#include "hosting/hostweb/h.h"
#include "web/helpers.h"

namespace hostweb {

namespace {

template <class T>
std::vector<T> ofDomains(const std::vector<T>& list, const std::set<std::string>& on) {
  std::vector<T> kept;
  for (const auto& item : list) {
    if (on.count(hostagent::splitAddr(item.Address).second)) kept.push_back(item);
  }
  return kept;
}

}  // namespace

base::Result<hostagent::MailStatus> callMailStatus(const std::string& hostname) {
  hostagent::MailStatus status;
  if (base::Error e = agent::Call("mail.status", base::json::Object().set("hostname", hostname), status)) return e;
  return status;
}

hostagent::MailStatus askMailStatus(const std::string& hostname) {
  auto asked = callMailStatus(hostname);
  // An agent failure becomes an empty status, so Installed reads false and saveMailAs takes its
  // check-only branch.
  if (asked.err) return {};
  return asked.value;
}

hostagent::MailConfig MailState::config() const {
  // Copying into the base type drops Email, which therefore never reaches the agent.
  hostagent::MailConfig c = *this;
  const std::set<std::string> on(Domains.begin(), Domains.end());
  c.Boxes = ofDomains(Boxes, on);
  c.Aliases = ofDomains(Aliases, on);
  // The copy brought every catch-all along, so the map is emptied and refilled with those of
  // enabled domains.
  c.CatchAll.clear();
  for (const auto& [domain, target] : CatchAll) {
    if (on.count(domain)) c.CatchAll[domain] = target;
  }
  return c;
}

MailState defaultMailState() {
  MailState st;
  st.SpamLevel = "medium";
  st.Greylist = true;
  st.MaxSizeMB = 50;
  return st;
}

MailState decodeMailState(const std::string& text) {
  MailState st = defaultMailState();
  // A document that does not read at all keeps the defaults; one with a
  // member of the wrong type keeps what could be read.
  (void)base::json::Unmarshal(text, st);
  return st;
}

base::Result<hostagent::MailApplyReply> applyMail(const hostagent::MailConfig& cfg) {
  const base::json::Raw params = base::json::ToRaw(cfg);
  base::json::Raw data;
  if (base::Error e = agent::CallRaw("mail.apply", &params, &data)) return e;
  // The server runs the configuration now, whatever else the reply holds.
  hostagent::MailApplyReply reply;
  // A missing or unreadable reply is no error here: reporting one would make saveMailAs skip the
  // store while the server already runs the new configuration.
  if (!data.isNull()) (void)base::json::Unmarshal(data.text, reply);
  return reply;
}

base::json::Object savedReply(base::json::Object reply, const std::vector<std::string>& warnings) {
  if (!warnings.empty()) reply.set("warnings", warnings);
  return reply;
}

std::unique_lock<std::mutex> lockMail() {
  // One mutex for the whole process. It is not recursive, so a thread already holding the lock
  // must not call this again.
  static std::mutex mu;
  return std::unique_lock<std::mutex>(mu);
}

MailState h::mailState() const {
  MailState st = defaultMailState();
  s->st().View([&](const store::Data& d) {
    if (auto it = d.Settings.find("mail"); it != d.Settings.end()) st = decodeMailState(it->second);
    // Only the list of enabled domains is pruned of sites the store no longer has; their mailboxes
    // and aliases stay in the state and survive the next save.
    std::erase_if(st.Domains, [&](const std::string& name) { return d.FindDomain(name) < 0; });
  });
  return st;
}

base::Result<std::vector<std::string>> h::saveMail(const web::Request& r, const std::string& text,
                                                   const MailState& st) const {
  return saveMailAs(web::CurrentUser(r), text, st);
}

base::Result<std::vector<std::string>> h::saveMailAs(const std::string& who, const std::string& text,
                                                     const MailState& st) const {
  // A stored setting that no longer reads came back as the defaults: saving
  // over it would apply and store a configuration without the mailboxes,
  // aliases and settings it held. Nothing is saved until it is mended.
  std::optional<std::string> held;
  s->st().View([&](const store::Data& d) {
    if (auto it = d.Settings.find("mail"); it != d.Settings.end()) held = it->second;
  });
  if (held) {
    MailState probe = defaultMailState();
    if (base::Error e = base::json::Unmarshal(*held, probe)) {
      return base::Error("Mail-Einstellungen beschädigt – die gespeicherte Einstellung „mail“ ist nicht lesbar (" +
                         e.text() + "); es wurde nichts geändert");
    }
  }
  const hostagent::MailConfig cfg = st.config();
  hostagent::MailApplyReply applied;
  // Applying comes before storing, so a configuration the agent refuses leaves the stored setting
  // as it was.
  if (askMailStatus(st.Hostname).Installed) {
    auto sent = applyMail(cfg);
    if (sent.err) return sent.err;
    applied = sent.value;
  } else if (base::Error e = cfg.Validate()) {
    return e;
  }
  // The full state is stored, not cfg, or the mailboxes of switched-off domains would be lost.
  const std::string doc = base::json::Marshal(st);
  if (base::Error e = s->st().Update([&](store::Data& d) {
        d.Settings["mail"] = doc;
        if (!text.empty()) d.Log(who, text);
        return base::Error();
      })) {
    return e;
  }
  for (const auto& w : applied.Warnings) base::Logf("E-Mail: nicht übernommen: {}", w);
  return applied.Warnings;
}

}  // namespace hostweb
