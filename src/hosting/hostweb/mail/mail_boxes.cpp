// Mailboxes of a site: created, changed and deleted in the stored state.
// Their passwords are hashed here and never stored or shown again.
#include <re2/re2.h>

#include <algorithm>

#include "agent/call.h"
#include "base/text.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/mail/mail_password.h"
#include "hosting/hostweb/mail/mail_routes.h"
#include "hosting/hostweb/mail/mail_state.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

constexpr int64_t kMaxQuotaMB = 1048576;
constexpr size_t kMaxSubject = 200;
constexpr size_t kMaxReplyText = 4000;

struct BoxBody {
  std::string Local;
  std::string Password;
  int64_t QuotaMB = 0;
  std::vector<std::string> Forward;
  bool KeepCopy = false;
  bool Disabled = false;
  bool New = false;
  hostagent::AutoReply Reply;
  static constexpr auto jsonFields() {
    using B = BoxBody;
    return std::tuple{json::field("local", &B::Local),         json::field("password", &B::Password),
                      json::field("quota_mb", &B::QuotaMB),    json::field("forward", &B::Forward),
                      json::field("keep_copy", &B::KeepCopy),  json::field("disabled", &B::Disabled),
                      json::field("new", &B::New),             json::field("autoreply", &B::Reply)};
  }
};

// The first refusal of a mailbox request before the state is looked at.
std::string checkBox(const BoxBody& b) {
  if (!b.Password.empty() && b.Password.size() < 8) return "Passwort mindestens 8 Zeichen";
  if (b.QuotaMB < 0 || b.QuotaMB > kMaxQuotaMB) return "ungültige Größe";
  if (!b.Reply.Until.empty() && !RE2::FullMatch(b.Reply.Until, untilDateRe())) return "Datum als JJJJ-MM-TT";
  if (b.Reply.Subject.size() > kMaxSubject || b.Reply.Text.size() > kMaxReplyText) return "Abwesenheitsnotiz zu lang";
  return "";
}

}  // namespace

const RE2& untilDateRe() {
  static const RE2 re("^20[0-9]{2}-[01][0-9]-[0-3][0-9]$");
  return re;
}

std::vector<std::string> mailTargets(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) {
    std::string target = base::ToLower(base::TrimSpace(t));
    if (!target.empty()) out.push_back(std::move(target));
  }
  return out;
}

std::string mailAddress(std::string_view local, const std::string& domain) {
  return base::ToLower(base::TrimSpace(local)) + "@" + domain;
}

void h::mailBoxSave(web::Request& r, web::Response& w) {
  auto site = domainOr404(r, w);
  if (!site) return;
  BoxBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  const std::string address = mailAddress(body.Local, site->Name);
  if (std::string refusal = checkBox(body); !refusal.empty()) {
    web::Fail(w, 400, refusal);
    return;
  }
  // Refused here, with the mail server's own rule, also while the domain's
  // mail is off: an address it cannot take would be stored and never work.
  if (base::Error e = hostagent::CheckBoxAddress(address, {site->Name})) {
    web::Fail(w, 400, e.text());
    return;
  }
  auto lock = lockMail();
  MailState st = mailState();
  auto same = [&](const auto& x) { return x.Address == address; };
  auto existing = std::find_if(st.Boxes.begin(), st.Boxes.end(), same);
  const bool exists = existing != st.Boxes.end();
  if (std::any_of(st.Aliases.begin(), st.Aliases.end(), same)) {
    web::Fail(w, 400, address + " ist schon eine Weiterleitung");
    return;
  }
  if (body.New && exists) {
    web::Fail(w, 400, address + " gibt es schon");
    return;
  }
  if (!exists && body.Password.empty()) {
    web::Fail(w, 400, "Passwort fehlt");
    return;
  }
  hostagent::MailBox box;
  box.Address = address;
  box.Hash = body.Password.empty() ? existing->Hash : HashMailPassword(body.Password);
  box.QuotaMB = body.QuotaMB;
  box.Forward = mailTargets(body.Forward);
  box.KeepCopy = body.KeepCopy;
  box.Disabled = body.Disabled;
  box.Reply = body.Reply;
  if (exists) {
    *existing = std::move(box);
  } else {
    st.Boxes.push_back(std::move(box));
  }
  std::stable_sort(st.Boxes.begin(), st.Boxes.end(),
                   [](const hostagent::MailBox& a, const hostagent::MailBox& b) { return a.Address < b.Address; });
  auto saved = saveMail(r, (exists ? "Postfach geändert: " : "Postfach angelegt: ") + address, st);
  if (saved.err) {
    web::Fail(w, 400, saved.err.text());
    return;
  }
  web::WriteJSON(w, 200, savedReply(json::Object().set("address", address), saved.value));
}

void h::mailBoxDelete(web::Request& r, web::Response& w) {
  const std::string address = r.param("addr");
  auto lock = lockMail();
  MailState st = mailState();
  if (std::erase_if(st.Boxes, [&](const hostagent::MailBox& b) { return b.Address == address; }) == 0) {
    web::Fail(w, 404, "Postfach nicht gefunden");
    return;
  }
  auto saved = saveMail(r, "Postfach gelöscht: " + address, st);
  if (saved.err) {
    web::Fail(w, 400, saved.err.text());
    return;
  }
  // The stored mail goes only when asked for (a failure leaves it on disk),
  // and before the lock is let go: a mailbox of the same address created
  // right after must not lose its first mail.
  if (r.query("purge") == "1") (void)agent::Call("mail.purge", json::Object().set("address", address));
  web::WriteJSON(w, 200, savedReply(json::Object().set("ok", true), saved.value));
}

}  // namespace hostweb
