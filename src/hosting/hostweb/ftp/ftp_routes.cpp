// The FTPS server and the extra FTP and SFTP accounts of the sites. The
// agent does the work first; the site record (its ftp flag and its list of
// accounts) is changed only after the agent succeeded. Passwords of the
// accounts are made here, go to the agent once and back to the caller
// once, and are never stored.
#include "hosting/hostweb/ftp/ftp_routes.h"

#include <algorithm>
#include <optional>

#include "agent/call.h"
#include "base/text.h"
#include "hosting/hostagent/ftp/accounts.h"
#include "hosting/hostagent/ftp/ftp_status.h"
#include "hosting/hostweb/certs/cert_jobs.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/name_claims.h"
#include "hosting/hostweb/password.h"
#include "hosting/hostweb/unrecorded.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

struct FTPSwitchBody {
  bool On = false;
  static constexpr auto jsonFields() { return std::tuple{json::field("on", &FTPSwitchBody::On)}; }
};

// New and Reset steer accountSave: with New the login must not exist yet, without it the login
// must belong to this site. A password is made for either of them; a plain change of folder or
// protocols makes none.
struct AccountBody {
  std::string Name;
  std::string Folder;
  bool SFTP = false;
  bool FTP = false;
  bool New = false;
  bool Reset = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &AccountBody::Name), json::field("folder", &AccountBody::Folder),
                      json::field("sftp", &AccountBody::SFTP), json::field("ftp", &AccountBody::FTP),
                      json::field("new", &AccountBody::New),   json::field("reset", &AccountBody::Reset)};
  }
};

// The password is left out of the JSON when it is empty, which is the case for a change that made
// no new one.
struct AccountReply {
  std::string User;
  std::string Password;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("user", &AccountReply::User), json::omitEmpty("password", &AccountReply::Password)};
  }
};

}  // namespace

std::string accountLogin(std::string_view name) {
  std::string login = base::ToLower(base::TrimSpace(name));
  // Lowering the case comes first, so "F_Max" is seen as prefixed and gives "f_max", just as " Max
  // " does. Blank input gives the bare "f_".
  if (login.size() < 2 || login.compare(0, 2, "f_") != 0) login = "f_" + login;
  return login;
}

std::string accountFolder(const std::string& domain, std::string_view folder) {
  std::string f(base::TrimSpace(folder));
  // What the browser shows as the site's folder, whatever PANEL_WWW says.
  const std::string site = "/var/www/" + domain;
  // The second test includes the slash so that only whole folder names match. For example.org,
  // "/var/www/example.org/img/" becomes "img", while "/var/www/example.organic" is not taken for
  // the site's folder.
  if (f == site || f.rfind(site + "/", 0) == 0) f.erase(0, site.size());
  return std::string(base::Trim(f, "/"));
}

void h::ftpStatus(web::Request&, web::Response& w) {
  hostagent::FTPStatus st;
  if (base::Error e = agent::Call("ftp.status", json::Object(), st)) {
    // 502 marks the failure as the agent's, not the caller's.
    web::Fail(w, 502, e.text());
    return;
  }
  web::WriteJSON(w, 200, st);
}

void h::ftpSetup(web::Request& r, web::Response& w) {
  JobReply job;
  if (base::Error e = agent::Call("ftp.setup", json::Object(), job)) {
    web::Fail(w, 400, e.text());
    return;
  }
  s->LogAct(web::CurrentUser(r), "FTP-Server wird eingerichtet");
  // 202 because the setup goes on as a job after this reply; the caller gets the job to follow it.
  web::WriteJSON(w, 202, job);
}

void h::ftpDomain(web::Request& r, web::Response& w) {
  const std::string name = r.param("name");
  // change keeps the site locked until the handler returns, and its copy of the record still shows
  // the state before the switch, which the undo below relies on.
  auto change = beginChange(name, w);
  if (!change) return;
  FTPSwitchBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  // Only switching on needs the site's SFTP access; switching off must work without it.
  if (body.On && !change->site.SFTP) {
    web::Fail(w, 400, "zuerst den Zugang aktivieren – FTPS nutzt dasselbe Passwort");
    return;
  }
  if (base::Error e = agent::Call("ftp.domain", json::Object().set("domain", name).set("on", body.On))) {
    web::Fail(w, 400, e.text());
    return;
  }
  const std::string who = web::CurrentUser(r);
  const std::string text = "FTPS für " + name + (body.On ? " eingeschaltet" : " ausgeschaltet");
  if (base::Error e = s->st().Update([&](store::Data& d) {
        if (int i = d.FindDomain(name); i >= 0) d.Domains[static_cast<size_t>(i)].FTP = body.On;
        d.Log(who, text);
        return base::Error();
      })) {
    // The server already has the new state but the record does not, so the old flag is sent again.
    // If that call fails too, server and record differ, and failUnrecorded answers instead of
    // failUndone.
    if (agent::Call("ftp.domain", json::Object().set("domain", name).set("on", change->site.FTP))) {
      failUnrecorded(*s, r, w, text, e);
    } else {
      failUndone(w, e);
    }
    return;
  }
  web::WriteJSON(w, 200, json::Object().set("ok", true));
}

void h::accountSave(web::Request& r, web::Response& w) {
  const std::string name = r.param("name");
  auto change = beginChange(name, w);
  if (!change) return;
  AccountBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  // Everything below uses the normalised login and folder, so that comparing, storing and the
  // agent call all speak of the same names.
  const std::string login = accountLogin(body.Name);
  const std::string folder = accountFolder(name, body.Folder);
  if (!body.SFTP && !body.FTP) {
    web::Fail(w, 400, "bitte SFTP und/oder FTPS wählen");
    return;
  }
  // A new login is claimed until its record is stored, so that no other
  // site's creation of it gets past the check below meanwhile.
  std::optional<NameClaim> claim;
  if (body.New) claim.emplace(accountLogins(), login);
  // A claim that is not held means another request is creating this login right now, which counts
  // the same as a login stored at another site.
  bool elsewhere = claim && !claim->held(), here = false;
  // Logins are compared across all sites, not just this one, since the agent deletes an account by
  // its login alone.
  s->st().View([&](const store::Data& d) {
    for (const auto& site : d.Domains) {
      for (const auto& acct : site.Accounts) {
        if (acct.Name != login) continue;
        (site.Name == name ? here : elsewhere) = true;
      }
    }
  });
  const std::string taken = "den Zugang " + login + " gibt es schon";
  // Without New, a login of another site also ends here with 400; the 404 below is left for logins
  // that no site has.
  if (elsewhere || (body.New && here)) {
    web::Fail(w, 400, taken);
    return;
  }
  if (!body.New && !here) {
    web::Fail(w, 404, "Zugang nicht gefunden");
    return;
  }
  std::string password;
  if (body.New || body.Reset) {
    auto made = genPassword();
    if (made.err) {
      web::Fail(w, 400, made.err.text());
      return;
    }
    password = made.value;
  }
  // The fields are filled by position, so their order must match hostagent::FTPAccount. SFTP and
  // FTP are both bool, and swapping them would compile without a word.
  hostagent::FTPAccount req{name, login, folder, password, body.SFTP, body.FTP};
  if (base::Error e = agent::Call("ftp.account", req)) {
    web::Fail(w, 400, e.text());
    return;
  }
  const std::string who = web::CurrentUser(r);
  const std::string text = std::string(here ? "Zugang geändert: " : "Zugang angelegt: ") + login + " → /" + folder;
  // The record is looked up again inside the update, because the index and the account list must
  // come from the data being changed, not from an earlier copy. A site that is gone by now changes
  // nothing and is no error.
  base::Error stored = s->st().Update([&](store::Data& d) {
    const int i = d.FindDomain(name);
    if (i < 0) return base::Error();
    auto& accounts = d.Domains[static_cast<size_t>(i)].Accounts;
    auto it = std::find_if(accounts.begin(), accounts.end(), [&](const store::FTPAccount& a) { return a.Name == login; });
    if (it != accounts.end()) {
      it->Folder = folder;
      it->SFTP = body.SFTP;
      it->FTP = body.FTP;
      d.Log(who, "Zugang geändert: " + login + " → /" + folder);
    } else {
      accounts.push_back({login, folder, body.SFTP, body.FTP, base::Time::Now()});
      d.Log(who, "Zugang angelegt: " + login + " → /" + folder);
    }
    return base::Error();
  });
  if (stored) {
    // A new account goes again; a changed one keeps its new password and
    // folder on the server.
    if (here || agent::Call("ftp.account.delete", json::Object().set("name", login))) {
      failUnrecorded(*s, r, w, text, stored);
    } else {
      failUndone(w, stored);
    }
    return;
  }
  web::WriteJSON(w, 200, AccountReply{login, password});
}

void h::accountDelete(web::Request& r, web::Response& w) {
  const std::string name = r.param("name");
  const std::string acct = r.param("acct");
  auto change = beginChange(name, w);
  if (!change) return;
  const auto& accounts = change->site.Accounts;
  // The agent is given only the login, so this check is what keeps the route of one site from
  // deleting another site's account. The login is compared as it stands in the path, without
  // accountLogin, so "f_max" is found and "max" is not.
  if (std::none_of(accounts.begin(), accounts.end(), [&](const store::FTPAccount& a) { return a.Name == acct; })) {
    web::Fail(w, 404, "Zugang nicht gefunden");
    return;
  }
  if (base::Error e = agent::Call("ftp.account.delete", json::Object().set("name", acct))) {
    web::Fail(w, 400, e.text());
    return;
  }
  const std::string who = web::CurrentUser(r);
  if (base::Error e = s->st().Update([&](store::Data& d) {
        if (int i = d.FindDomain(name); i >= 0) {
          auto& list = d.Domains[static_cast<size_t>(i)].Accounts;
          list.erase(
              std::remove_if(list.begin(), list.end(), [&](const store::FTPAccount& a) { return a.Name == acct; }),
              list.end());
        }
        d.Log(who, "Zugang gelöscht: " + acct);
        return base::Error();
      })) {
    // There is no undo here, unlike in accountSave: the account's password is not stored, so it
    // could not be made again as it was.
    failUnrecorded(*s, r, w, "Zugang gelöscht: " + acct, e);
    return;
  }
  web::WriteJSON(w, 200, json::Object().set("ok", true));
}

// The handlers fetch {name} and {acct} with r.param under exactly these names, so a placeholder
// renamed here must be renamed there too.
void ftpRoutes(web::Server& s, web::Router& r) {
  h x{&s};
  r.handle("GET /api/ftp", x.guarded(&h::ftpStatus));
  r.handle("POST /api/ftp/setup", x.guarded(&h::ftpSetup));
  r.handle("POST /api/domains/{name}/ftp", x.guarded(&h::ftpDomain));
  r.handle("POST /api/domains/{name}/accounts", x.guarded(&h::accountSave));
  r.handle("DELETE /api/domains/{name}/accounts/{acct}", x.guarded(&h::accountDelete));
}

}  // namespace hostweb
