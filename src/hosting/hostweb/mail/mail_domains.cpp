// The mail page of one site: its switch with the catch-all address, its
// mailboxes with their disk use, its aliases and the DNS records that make
// its mail arrive and be trusted.
#include <map>

#include "agent/call.h"
#include "base/text.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/mail/mail_dns.h"
#include "hosting/hostweb/mail/mail_state.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

// A mailbox as the browser sees it: its hash stays empty and is left out,
// so the password hash never leaves the server.
struct BoxView : hostagent::MailBox {
  int64_t Usage = 0;  // bytes of its stored mail

  // The mailbox's fields are listed again here because this list replaces the one of the base: a
  // field added to MailBox reaches the browser only when it is added here too.
  static constexpr auto jsonFields() {
    using M = hostagent::MailBox;
    return std::tuple{json::field("address", &M::Address),    json::omitEmpty("hash", &M::Hash),
                      json::field("quota_mb", &M::QuotaMB),   json::omitEmpty("forward", &M::Forward),
                      json::field("keep_copy", &M::KeepCopy), json::omitEmpty("disabled", &M::Disabled),
                      json::field("autoreply", &M::Reply),    json::field("usage", &BoxView::Usage)};
  }
};

struct DKIMReply {
  std::string Selector, Value;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("selector", &DKIMReply::Selector), json::field("value", &DKIMReply::Value)};
  }
};

struct DomainReply {
  std::string Name;
  bool On = false;
  std::string CatchAll;
  std::vector<BoxView> Boxes;
  std::vector<hostagent::MailAlias> Aliases;
  std::vector<MailDNSRecord> DNS;
  std::string Hostname;
  static constexpr auto jsonFields() {
    using D = DomainReply;
    return std::tuple{json::field("name", &D::Name),       json::field("on", &D::On),
                      json::field("catch_all", &D::CatchAll), json::field("boxes", &D::Boxes),
                      json::field("aliases", &D::Aliases), json::field("dns", &D::DNS),
                      json::field("hostname", &D::Hostname)};
  }
};

struct DomainSwitchBody {
  bool On = false;
  std::string CatchAll;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("on", &DomainSwitchBody::On), json::field("catch_all", &DomainSwitchBody::CatchAll)};
  }
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool ofDomain(const std::string& address, const std::string& domain) { return address.ends_with("@" + domain); }

}  // namespace

// When the site is unknown the 404 is already written, so a caller that gets an empty result must
// return without writing anything more.
std::optional<store::Domain> h::domainOr404(const web::Request& r, web::Response& w) const {
  auto site = find(r.param("name"));
  if (!site) web::Fail(w, 404, "Domain nicht gefunden");
  return site;
}

void h::mailDomain(web::Request& r, web::Response& w) {
  auto site = domainOr404(r, w);
  if (!site) return;
  const std::string& name = site->Name;
  // Read without lockMail, since nothing is saved back from this copy.
  const MailState st = mailState();
  DomainReply reply;
  reply.Name = name;
  reply.On = contains(st.Domains, name);
  if (auto it = st.CatchAll.find(name); it != st.CatchAll.end()) reply.CatchAll = it->second;
  std::vector<std::string> addresses;
  for (const auto& box : st.Boxes) {
    if (!ofDomain(box.Address, name)) continue;
    BoxView view;
    // Only the MailBox part is assigned; Usage keeps its 0 until the agent's figures are in.
    static_cast<hostagent::MailBox&>(view) = box;
    // The field list omits the hash only when it is empty, so this line is what keeps it out of
    // the answer.
    view.Hash.clear();
    reply.Boxes.push_back(std::move(view));
    addresses.push_back(box.Address);
  }
  // A site without mailboxes spares the agent the call.
  if (!addresses.empty()) {
    std::map<std::string, int64_t> usage;
    // Call returns an error, so the block runs on success. When the agent fails, the page is still
    // shown, with a usage of 0 for each mailbox; the same 0 stands for a mailbox missing from the
    // reply.
    if (!agent::Call("mail.usage", json::Object().set("boxes", addresses), usage)) {
      for (auto& view : reply.Boxes) {
        if (auto it = usage.find(view.Address); it != usage.end()) view.Usage = it->second;
      }
    }
  }
  for (const auto& alias : st.Aliases) {
    if (ofDomain(alias.Address, name)) reply.Aliases.push_back(alias);
  }
  // With no host name stored, the records for "example.de" point to "mail.example.de".
  const std::string host = st.Hostname.empty() ? "mail." + name : st.Hostname;
  DKIMReply dkim;
  // Asking makes the domain's key, so only a domain whose mail is on gets one.
  if (reply.On && agent::Call("mail.dkim", json::Object().set("domain", name), dkim)) dkim.Value.clear();
  // The DKIM value is empty when the domain's mail is off or the agent could not give a key, and
  // mailDNSRecords then leaves that record out.
  reply.DNS = mailDNSRecords(name, host, dkim.Value);
  // The stored name goes out, not the fallback in host, so the browser can tell that none has been
  // set.
  reply.Hostname = st.Hostname;
  web::WriteJSON(w, 200, reply);
}

void h::mailDomainSet(web::Request& r, web::Response& w) {
  auto site = domainOr404(r, w);
  if (!site) return;
  const std::string& name = site->Name;
  DomainSwitchBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  // Taken only after the body is read, so a slow client does not hold it, and before the state is
  // read: two changes at once would otherwise start from the same state and the later save would
  // undo the earlier one.
  auto lock = lockMail();
  MailState st = mailState();
  // Removing the name first keeps it in the list at most once, however often the mail is switched
  // on.
  std::erase(st.Domains, name);
  if (body.On) st.Domains.push_back(name);
  const std::string catchAll = base::ToLower(base::TrimSpace(body.CatchAll));
  // The catch-all is handled apart from the switch: turning the mail off with an address in the
  // body keeps that address stored, while an empty one removes the entry even when the mail is on.
  if (catchAll.empty()) {
    st.CatchAll.erase(name);
  } else {
    st.CatchAll[name] = catchAll;
  }
  const std::string text = "E-Mail für " + name + (body.On ? " eingeschaltet" : " ausgeschaltet");
  auto saved = saveMail(r, text, st);
  if (saved.err) {
    web::Fail(w, 400, saved.err.text());
    return;
  }
  web::WriteJSON(w, 200, savedReply(json::Object().set("ok", true), saved.value));
}

}  // namespace hostweb
