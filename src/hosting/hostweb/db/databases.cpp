// The panel's list of MariaDB databases. A record is added only after the
// agent has created the database and removed only after the agent has
// reported its drop, so the list and the server agree even when a call
// fails half way. Passwords go to the agent and back to the caller once;
// the panel never stores them.
#include <algorithm>
#include <map>

#include "agent/call.h"
#include "base/text.h"
#include "hosting/hostagent/db/db_server.h"
#include "hosting/hostweb/certs/cert_jobs.h"
#include "hosting/hostweb/db/db_routes.h"
#include "hosting/hostweb/db/dbimport.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/name_claims.h"
#include "hosting/hostweb/password.h"
#include "hosting/hostweb/unrecorded.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

// One row of the list: the store's record plus the size reported by the agent. domain is left out
// of the JSON when the database belongs to no site.
struct DBView {
  std::string Name, User, Domain;
  base::Time Created;
  int64_t Size = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &DBView::Name), json::field("user", &DBView::User),
                      json::omitEmpty("domain", &DBView::Domain), json::field("created", &DBView::Created),
                      json::field("size", &DBView::Size)};
  }
};

struct DBListReply {
  hostagent::DBStatus Status;
  std::vector<DBView> Databases;
  std::vector<std::string> Domains;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("status", &DBListReply::Status), json::field("databases", &DBListReply::Databases),
                      json::field("domains", &DBListReply::Domains)};
  }
};

struct CreateBody {
  std::string Name, User, Password, Domain;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &CreateBody::Name), json::field("user", &CreateBody::User),
                      json::field("password", &CreateBody::Password), json::field("domain", &CreateBody::Domain)};
  }
};

// What the agent gets for a creation. The site from CreateBody is missing here because it only
// goes into the panel's record.
struct CreateRequest {
  std::string Name, User, Password;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &CreateRequest::Name), json::field("user", &CreateRequest::User),
                      json::field("password", &CreateRequest::Password)};
  }
};

struct Credentials {
  std::string Host, Name, User, Password;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("host", &Credentials::Host), json::field("name", &Credentials::Name),
                      json::field("user", &Credentials::User), json::field("password", &Credentials::Password)};
  }
};

struct PasswordBody {
  std::string Password;
  static constexpr auto jsonFields() { return std::tuple{json::field("password", &PasswordBody::Password)}; }
};

// Serves twice in dbPassword: as the request to the agent and as the reply to the caller.
struct UserPassword {
  std::string User, Password;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("user", &UserPassword::User), json::field("password", &UserPassword::Password)};
  }
};

struct ArchiveReply {
  std::string Archive;
  static constexpr auto jsonFields() { return std::tuple{json::field("archive", &ArchiveReply::Archive)}; }
};

// Brings a typed name to the form that is claimed, looked up and stored, so " Shop_DB " and
// "shop_db" count as the same database.
std::string normalized(const std::string& s) { return base::ToLower(base::TrimSpace(s)); }

// The given password, or a made-up one when it is empty.
base::Result<std::string> passwordOrNew(const std::string& given) {
  if (!given.empty()) return given;
  return genPassword();
}

}  // namespace

// Returns a copy, so the result stays usable after the View has ended. It may be out of date by
// then, which is why dbDelete looks the record up again inside its Update.
std::optional<store::Database> h::findDB(const std::string& name) const {
  std::optional<store::Database> out;
  s->st().View([&](const store::Data& d) {
    if (int i = d.FindDB(name); i >= 0) out = d.DBs[static_cast<size_t>(i)];
  });
  return out;
}

void h::dbList(web::Request&, web::Response& w) {
  DBListReply reply;
  if (base::Error e = agent::CallResult("db.status", reply.Status)) {
    web::Fail(w, 502, e.text());
    return;
  }
  std::map<std::string, int64_t> sizes;
  // Sizes are asked for only from a running server. A failed call clears the map, so no half-read
  // sizes are shown and each database gets 0.
  if (reply.Status.Running && agent::CallResult("db.sizes", sizes)) sizes.clear();
  s->st().View([&](const store::Data& d) {
    for (const auto& db : d.DBs) {
      auto size = sizes.find(db.Name);
      reply.Databases.push_back({db.Name, db.User, db.Domain, db.Created, size == sizes.end() ? 0 : size->second});
    }
    for (const auto& site : d.Domains) reply.Domains.push_back(site.Name);
  });
  std::stable_sort(reply.Databases.begin(), reply.Databases.end(),
                   [](const DBView& a, const DBView& b) { return a.Name < b.Name; });
  web::WriteJSON(w, 200, reply);
}

void h::dbCreate(web::Request& r, web::Response& w) {
  CreateBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  const std::string name = normalized(body.Name);
  std::string user = normalized(body.User);
  // An empty user takes the database's name: "Shop" without a user gives database shop and user
  // shop.
  if (user.empty()) user = name;
  auto password = passwordOrNew(body.Password);
  if (password.err) {
    web::Fail(w, 400, password.err.text());
    return;
  }
  std::string domain = body.Domain;
  // Held until the record is stored: a second creation of the name waits
  // for nothing and is refused like a stored one.
  NameClaim claim(databaseNames(), name);
  // A claim not held means another request is creating this name right now; the store's list is
  // checked as well, for finished creations.
  bool taken = !claim.held();
  s->st().View([&](const store::Data& d) {
    taken = taken || d.FindDB(name) >= 0;
    // An unknown site does not stop the creation: the database is then recorded without one.
    if (!domain.empty() && d.FindDomain(domain) < 0) domain.clear();
  });
  if (taken) {
    web::Fail(w, 400, "Datenbank " + name + " existiert bereits");
    return;
  }
  // The claim lives to the end of the function, so it covers this call, the store update and the
  // drop after a failed update.
  if (base::Error e = agent::Call("db.create", CreateRequest{name, user, password.value})) {
    web::Fail(w, 400, e.text());
    return;
  }
  const std::string who = web::CurrentUser(r);
  const std::string made = "Datenbank " + name + " (Benutzer " + user + ") angelegt";
  if (base::Error e = s->st().Update([&](store::Data& d) {
        // A creation of the same name at the same moment that the agent let
        // through (test mode) still leaves one record.
        if (d.FindDB(name) < 0) d.DBs.push_back({name, user, domain, base::Time::Now()});
        d.Log(who, made);
        return base::Error();
      })) {
    // A database the list does not know would be nobody's: it goes again.
    if (agent::Call("db.delete", json::Object().set("name", name).set("user", user))) {
      // The drop failed as well, so the database may be there without a record; the text of what
      // was made goes along for the report.
      failUnrecorded(*s, r, w, made, e);
    } else {
      failUndone(w, e);
    }
    return;
  }
  web::WriteJSON(w, 201, Credentials{"localhost", name, user, password.value});
}

// Setup runs as an agent job: the reply is 202 with the job as soon as it has started, and the
// watcher writes the outcome to the activity log later.
void h::dbSetup(web::Request& r, web::Response& w) {
  JobReply job;
  if (base::Error e = agent::Call("db.setup", json::Object(), job)) {
    web::Fail(w, 502, e.text());
    return;
  }
  const std::string who = web::CurrentUser(r);
  web::Server* server = s;
  // The watcher can run after this request is over, so it takes the user name as a copy and the
  // server pointer instead of this or the request.
  s->WatchJob(job.Job, [server, who](const agent::Job& done) {
    server->LogAct(who, done.Status == "done"
                            ? std::string("MariaDB und phpMyAdmin eingerichtet")
                            : "Einrichtung des Datenbank-Servers fehlgeschlagen: " +
                                  std::string(base::TrimRight(done.Error, "\n")));
  });
  web::WriteJSON(w, 202, job);
}

void h::dbDelete(web::Request& r, web::Response& w) {
  const std::string name = r.param("name");
  auto db = findDB(name);
  if (!db) {
    web::Fail(w, 404, "Datenbank nicht gefunden");
    return;
  }
  ArchiveReply reply;
  // Name and user come from the stored record, not from the request, so the agent is told the user
  // that belongs to this database.
  if (base::Error e = agent::Call("db.delete", json::Object().set("name", db->Name).set("user", db->User), reply)) {
    web::Fail(w, 400, e.text());
    return;
  }
  const std::string who = web::CurrentUser(r);
  const std::string gone = "Datenbank " + name + " gelöscht (Sicherung: " + reply.Archive + ")";
  if (base::Error e = s->st().Update([&](store::Data& d) {
        // Looked up anew because other changes may have moved or removed the record since findDB;
        // an index from back then could erase a neighbour.
        if (int i = d.FindDB(name); i >= 0) d.DBs.erase(d.DBs.begin() + i);
        d.Log(who, gone);
        return base::Error();
      })) {
    // The database is already dropped and is not put back here, so a store error is reported
    // together with the text of what was done, archive included.
    failUnrecorded(*s, r, w, gone, e);
    return;
  }
  web::WriteJSON(w, 200, reply);
}

void h::dbPassword(web::Request& r, web::Response& w) {
  auto db = findDB(r.param("name"));
  if (!db) {
    web::Fail(w, 404, "Datenbank nicht gefunden");
    return;
  }
  PasswordBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  // An empty password in the body asks for a generated one, which the reply then shows.
  auto password = passwordOrNew(body.Password);
  if (password.err) {
    web::Fail(w, 400, password.err.text());
    return;
  }
  // The password is set for the database's user, and the store has no record to change; after the
  // agent's success only the log entry and the reply are left.
  if (base::Error e = agent::Call("db.password", UserPassword{db->User, password.value})) {
    web::Fail(w, 400, e.text());
    return;
  }
  s->LogAct(web::CurrentUser(r), "Passwort für Datenbank-Benutzer " + db->User + " geändert");
  web::WriteJSON(w, 200, UserPassword{db->User, password.value});
}

void dbRoutes(web::Server& s, web::Router& r) {
  h x{&s};
  r.handle("GET /api/databases", x.guarded(&h::dbList));
  r.handle("POST /api/databases", x.guarded(&h::dbCreate));
  r.handle("POST /api/databases/setup", x.guarded(&h::dbSetup));
  r.handle("DELETE /api/databases/{name}", x.guarded(&h::dbDelete));
  r.handle("POST /api/databases/{name}/password", x.guarded(&h::dbPassword));
  importRoutes(s, r);
}

}  // namespace hostweb
