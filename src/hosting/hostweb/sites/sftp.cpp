// SFTP access of a site's own Linux user, and the live FTPS and SFTP
// sessions of all sites. The agent does the work; the site record keeps its
// sftp and ftp flags in step. Passwords go to the agent once and back to the
// caller once; the panel never stores them.
#include <map>

#include "agent/call.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/password.h"
#include "hosting/hostweb/unrecorded.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

struct SFTPBody {
  bool Enabled = false;
  std::string Password;
  bool Reset = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("enabled", &SFTPBody::Enabled), json::field("password", &SFTPBody::Password),
                      json::field("reset", &SFTPBody::Reset)};
  }
};

struct SFTPSet {
  std::string Domain;
  bool Enabled = false;
  std::string Password;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("domain", &SFTPSet::Domain), json::field("enabled", &SFTPSet::Enabled),
                      json::field("password", &SFTPSet::Password)};
  }
};

struct SFTPReply {
  bool Enabled = false;
  std::string User;
  std::string Password;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("enabled", &SFTPReply::Enabled), json::field("user", &SFTPReply::User),
                      json::omitEmpty("password", &SFTPReply::Password)};
  }
};

struct SessionsRequest {
  std::vector<std::string> Domains;
  std::map<std::string, std::string> Accounts;  // account name → its site
  static constexpr auto jsonFields() {
    return std::tuple{json::field("domains", &SessionsRequest::Domains),
                      json::field("accounts", &SessionsRequest::Accounts)};
  }
};

// One live FTPS or SFTP session as the agent reports it. Decoded into this
// record so that it goes out with its members in this order; the agent's
// reply line has them sorted.
struct SFTPSession {
  int64_t PID = 0;
  std::string Proto;  // "FTPS" or "SFTP"
  std::string User;   // the Linux user
  std::string Domain;
  std::string IP;
  int64_t Seconds = 0;  // how long the session has been open
  static constexpr auto jsonFields() {
    using S = SFTPSession;
    return std::tuple{json::field("pid", &S::PID),   json::field("proto", &S::Proto),
                      json::field("user", &S::User), json::field("domain", &S::Domain),
                      json::field("ip", &S::IP),     json::field("seconds", &S::Seconds)};
  }
};

struct KickRequest {
  int64_t PID = 0;
  std::string Domain;
  std::string Account;  // empty for the site's own user
  static constexpr auto jsonFields() {
    return std::tuple{json::field("pid", &KickRequest::PID), json::field("domain", &KickRequest::Domain),
                      json::field("account", &KickRequest::Account)};
  }
};

}  // namespace

void h::sftp(web::Request& r, web::Response& w) {
  const std::string name = r.param("name");
  auto change = beginChange(name, w);
  if (!change) return;
  store::Domain* site = &change->site;
  SFTPBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  std::string password = body.Password;
  if (body.Enabled && password.empty() && (!site->SFTP || body.Reset)) {
    auto made = genPassword();
    if (made.err) {
      web::Fail(w, 400, made.err.text());
      return;
    }
    password = made.value;
  }
  if (base::Error e = agent::Call("sftp.set", SFTPSet{name, body.Enabled, password})) {
    web::Fail(w, 400, e.text());
    return;
  }
  // Without SFTP the site's user has no FTPS either.
  if (!body.Enabled && site->FTP) {
    (void)agent::Call("ftp.domain", json::Object().set("domain", name).set("on", false));
  }
  const std::string who = web::CurrentUser(r);
  base::Error stored = s->st().Update([&](store::Data& d) {
    if (int i = d.FindDomain(name); i >= 0) {
      store::Domain& rec = d.Domains[static_cast<size_t>(i)];
      rec.SFTP = body.Enabled;
      if (!body.Enabled) rec.FTP = false;
    }
    if (!body.Enabled) {
      d.Log(who, "SFTP für " + name + " deaktiviert");
    } else if (!password.empty()) {
      d.Log(who, "SFTP für " + name + " aktiviert / Passwort gesetzt");
    }
    return base::Error();
  });
  // A password set on the server cannot be taken back.
  if (stored) {
    failUnrecorded(*s, r, w, "SFTP für " + name + (body.Enabled ? " aktiviert" : " deaktiviert"), stored);
    return;
  }
  web::WriteJSON(w, 200, SFTPReply{body.Enabled, site->SysUser, password});
}

void h::sftpSessions(web::Request&, web::Response& w) {
  SessionsRequest req;
  s->st().View([&](const store::Data& d) {
    for (const auto& site : d.Domains) {
      req.Domains.push_back(site.Name);
      for (const auto& acct : site.Accounts) req.Accounts[acct.Name] = site.Name;
    }
  });
  std::vector<SFTPSession> sessions;
  if (base::Error e = agent::Call("sftp.sessions", req, sessions)) {
    web::Fail(w, 400, e.text());
    return;
  }
  web::WriteJSON(w, 200, json::Object().set("sessions", sessions));
}

void h::sftpKick(web::Request& r, web::Response& w) {
  KickRequest req;
  if (base::Error e = web::ReadJSON(r, req)) {
    web::Fail(w, 400, e.text());
    return;
  }
  if (base::Error e = agent::Call("sftp.kick", req)) {
    web::Fail(w, 400, e.text());
    return;
  }
  s->LogAct(web::CurrentUser(r), "SFTP-Sitzung von " + req.Domain + " getrennt");
  web::WriteJSON(w, 200, json::Object().set("ok", true));
}

}  // namespace hostweb
