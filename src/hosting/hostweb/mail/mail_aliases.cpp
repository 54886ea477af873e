// Forwarding addresses of a site that have no mailbox of their own.
#include <algorithm>

#include "hosting/hostweb/h.h"
#include "hosting/hostweb/mail/mail_routes.h"
#include "hosting/hostweb/mail/mail_state.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

struct AliasBody {
  std::string Local;
  std::vector<std::string> Targets;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("local", &AliasBody::Local), json::field("targets", &AliasBody::Targets)};
  }
};

}  // namespace

void h::mailAliasSave(web::Request& r, web::Response& w) {
  auto site = domainOr404(r, w);
  if (!site) return;
  AliasBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  const std::string address = mailAddress(body.Local, site->Name);
  // Refused here, with the mail server's own rule, also while the domain's
  // mail is off: an address it cannot take would be stored and never work.
  if (base::Error e = hostagent::CheckAliasAddress(address, {site->Name})) {
    web::Fail(w, 400, e.text());
    return;
  }
  std::vector<std::string> targets = mailTargets(body.Targets);
  if (targets.empty()) {
    web::Fail(w, 400, "mindestens ein Ziel angeben");
    return;
  }
  auto lock = lockMail();
  MailState st = mailState();
  auto same = [&](const auto& x) { return x.Address == address; };
  if (std::any_of(st.Boxes.begin(), st.Boxes.end(), same)) {
    web::Fail(w, 400, address + " ist ein Postfach – Weiterleitung dort im Postfach einstellen");
    return;
  }
  if (auto it = std::find_if(st.Aliases.begin(), st.Aliases.end(), same); it != st.Aliases.end()) {
    it->Targets = std::move(targets);
  } else {
    st.Aliases.push_back({address, std::move(targets)});
  }
  auto saved = saveMail(r, "Weiterleitung gespeichert: " + address, st);
  if (saved.err) {
    web::Fail(w, 400, saved.err.text());
    return;
  }
  web::WriteJSON(w, 200, savedReply(json::Object().set("ok", true), saved.value));
}

void h::mailAliasDelete(web::Request& r, web::Response& w) {
  const std::string address = r.param("addr");
  auto lock = lockMail();
  MailState st = mailState();
  // Nothing to remove is no error: the save still runs and is logged.
  std::erase_if(st.Aliases, [&](const hostagent::MailAlias& a) { return a.Address == address; });
  auto saved = saveMail(r, "Weiterleitung gelöscht: " + address, st);
  if (saved.err) {
    web::Fail(w, 400, saved.err.text());
    return;
  }
  web::WriteJSON(w, 200, savedReply(json::Object().set("ok", true), saved.value));
}

}  // namespace hostweb
