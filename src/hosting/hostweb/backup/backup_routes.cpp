/*
 * Answers the panel's backup requests by combining settings from the store with calls to the
 * agent, which does the work on the archives. Most handlers either pass an agent reply through or
 * build their own JSON from both sources. Store data is copied out inside a View and the agent is
 * called outside it. Actions that change something are logged after the agent has accepted them.
 * The run over all sites goes to a thread of its own, and the scheduler's entry point sits at the
 * end.
 */
#include "hosting/hostweb/backup/backup_routes.h"

#include <optional>
#include <thread>

#include "agent/call.h"
#include "base/json.h"
#include "base/files.h"
#include "base/log.h"
#include "hosting/hostagent/backup/backup_meta.h"
#include "hosting/hostweb/backup/backup_config.h"
#include "hosting/hostweb/backup/backup_run.h"
#include "hosting/hostweb/files/file_routes.h"
#include "hosting/hostweb/h.h"
#include "web/background.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

// A site without archives keeps count and size at 0, and its "last…" fields are left out of the
// JSON.
struct SiteRow {
  std::string name;
  bool autoOn = false;
  int64_t count = 0, size = 0;
  std::optional<base::Time> last;
  std::optional<std::string> lastRemote;
  int64_t lastLeftOut = 0;  // entries the newest archive lacks
  static constexpr auto jsonFields() {
    using S = SiteRow;
    return std::tuple{json::field("name", &S::name),   json::field("auto", &S::autoOn),
                      json::field("count", &S::count), json::field("size", &S::size),
                      json::omitEmpty("last", &S::last), json::omitEmpty("last_remote", &S::lastRemote),
                      json::omitEmpty("last_left_out", &S::lastLeftOut)};
  }
};

// Calls the action and on success writes its reply unchanged with status
// 200; on failure answers 400 with the agent's text.
bool passthrough(web::Response& w, const std::string& action, const json::Raw* params) {
  // The response is complete when this returns, in both cases. A caller uses the result to decide
  // whether to log the action and must not write to w again.
  json::Raw reply;
  if (base::Error e = agent::CallRaw(action, params, &reply)) {
    web::Fail(w, 400, e.text());
    return false;
  }
  // The header has to be set before writeHeader sends the status. An empty reply goes out as
  // "null" so that the body stays valid JSON.
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(reply.empty() ? "null" : reply.text);
  return true;
}

// Holds nothing but the server pointer, so copies are cheap and requests share no state here.
struct Backups {
  web::Server* s;

  void overview(web::Request&, web::Response& w) const {
    std::vector<SiteRow> rows;
    BackupConfig c;
    // Fetched ahead of the View below, since lastRun may open a View of its own.
    const BackupRun last = lastRun(*s);
    s->st().View([&](const store::Data& d) {
      c = backupConfig(d);
      for (const auto& dom : d.Domains) {
        SiteRow row;
        row.name = dom.Name;
        row.autoOn = !dom.NoBackup;
        rows.push_back(std::move(row));
      }
    });
    // From here on the agent's errors are ignored on purpose: if it does not answer, the page
    // still shows sites and settings, with counts of 0 and usage null.
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row.name);
    std::map<std::string, std::vector<hostagent::BackupMeta>> lists;
    (void)agent::Call("backup.list", json::Object().set("domains", names), lists);
    json::Raw usage("null");
    (void)agent::CallRaw("backup.usage", nullptr, &usage);
    if (usage.empty()) usage = json::Raw("null");
    // The front entry is taken as the newest archive. Two archives of 300 and 200 bytes give count
    // 2 and size 500, with the "last" values coming from the first.
    for (auto& row : rows) {
      auto it = lists.find(row.name);
      if (it == lists.end() || it->second.empty()) continue;
      row.count = static_cast<int64_t>(it->second.size());
      for (const auto& a : it->second) row.size += a.size;
      row.last = it->second.front().created;
      row.lastRemote = it->second.front().remote;
      row.lastLeftOut = it->second.front().left_out_count;
    }
    web::WriteJSON(w, 200,
                   json::Object().set("config", c).set("last", last).setRaw("usage", usage).set("domains", rows));
  }

  // The request replaces the stored settings as a whole. A field it lacks has the struct's zero
  // value, not the default of defaultBackupConfig, so a missing keep is 0 and fails the check.
  void saveConfig(web::Request& r, web::Response& w) const {
    BackupConfig c;
    if (web::ReadJSON(r, c)) return web::Fail(w, 400, "ungültige Anfrage");
    if (base::Error e = checkBackupConfig(c)) return web::Fail(w, 400, e.text());
    // A type the agent does not know would make every later backup fail.
    if (!c.target.type.empty() && c.target.type != "sftp") return web::Fail(w, 400, "unbekanntes Backup-Ziel");
    if (c.target.type == "sftp") {
      // The word "ungültig" in the agent's text is the one sign that tells bad values from an
      // unreachable server; rewording those messages would change what can be saved.
      if (base::Error e = agent::Call("backup.test", c.target)) {
        // Bad values stop the saving; a server that is down today does not.
        if (e.text().find("ungültig") != std::string::npos) return web::Fail(w, 400, e.text());
      }
    }
    const std::string text = json::Marshal(c);
    const std::string user = web::CurrentUser(r);
    // Settings and log entry are written in the same update. The stored text is also the reply, so
    // the browser sees exactly what was saved.
    if (base::Error e = s->st().Update([&](store::Data& d) {
          d.Settings[kBackupSetting] = text;
          d.Log(user, "Backup-Einstellungen gespeichert");
          return base::Error();
        })) {
      return web::Fail(w, 500, e.text());
    }
    web::writeJSONText(w, 200, text);
  }

  void runNow(web::Request& r, web::Response& w) const {
    // This gives an early answer; what keeps two runs apart is the lock in runAll, which returns
    // false without doing anything when it is taken.
    if (lastRun(*s).running) return web::Fail(w, 409, "es läuft bereits eine Sicherung");
    web::Server* server = s;
    // The thread outlives the request, so it takes the user's name by value and no reference to r
    // or w. The server must outlive the run.
    std::thread([server, user = web::CurrentUser(r)] {
      // An exception that leaves a thread's function ends the whole process, so it is caught and
      // logged here.
      try {
        (void)runAll(*server, "manuell", user);
      } catch (const std::exception& e) {
        base::Logf("Sicherung aller Domains: {}", e.what());
      }
    }).detach();
    web::WriteJSON(w, 202, json::Object().set("ok", true));
  }

  void key(web::Request&, web::Response& w) const { (void)passthrough(w, "backup.key", nullptr); }

  // Tests the target from the request, not the stored one, so that values can be tried before
  // saving.
  void test(web::Request& r, web::Response& w) const {
    hostagent::BackupTarget t;
    if (web::ReadJSON(r, t)) return web::Fail(w, 400, "ungültige Anfrage");
    const json::Raw params = json::ToRaw(t);
    (void)passthrough(w, "backup.test", &params);
  }

  void siteView(web::Request& r, web::Response& w) const {
    auto site = h{s}.find(r.param("name"));
    if (!site) return web::Fail(w, 404, "Domain nicht gefunden");
    // The list stays raw JSON, so the archive entries reach the browser as the agent wrote them.
    // Unlike in the overview, a failed call is an error here, because the archives are the point
    // of this reply.
    std::map<std::string, json::Raw> lists;
    if (base::Error e = agent::Call("backup.list", json::Object().set("domains", std::vector{site->Name}), lists)) {
      return web::Fail(w, 400, e.text());
    }
    // A site with no entry, or with null, gets an empty array, so the page can rely on a list.
    json::Raw backups("[]");
    if (auto it = lists.find(site->Name); it != lists.end() && !it->second.isNull()) backups = it->second;
    std::vector<std::string> dbs;
    BackupConfig c;
    s->st().View([&](const store::Data& d) {
      dbs = siteDatabases(d, site->Name);
      c = backupConfig(d);
    });
    web::WriteJSON(w, 200,
                   json::Object().setRaw("backups", backups).set("auto", !site->NoBackup).set("dbs", dbs).set("config", c));
  }

  void create(web::Request& r, web::Response& w) const {
    auto site = h{s}.find(r.param("name"));
    if (!site) return web::Fail(w, 404, "Domain nicht gefunden");
    struct Body {
      std::optional<bool> files, dbs;
      static constexpr auto jsonFields() { return std::tuple{json::field("files", &Body::files), json::field("dbs", &Body::dbs)}; }
    } body;
    (void)web::ReadJSON(r, body);
    // The fields are optional to tell "missing" from false: an empty body means a backup of both
    // files and databases.
    const bool files = body.files.value_or(true);
    const bool withDBs = body.dbs.value_or(true);
    BackupConfig c;
    std::vector<std::string> dbs;
    s->st().View([&](const store::Data& d) {
      c = backupConfig(d);
      if (withDBs) dbs = siteDatabases(d, site->Name);
    });
    // Reached when files are off and databases are either off or wanted but not assigned to the
    // site.
    if (!files && dbs.empty()) return web::Fail(w, 400, "nichts zu sichern – der Domain ist keine Datenbank zugeordnet");
    json::Object params;
    params.set("domain", site->Name).set("no_files", !files).set("logs", c.logs).set("keep", c.keep);
    // null says that databases were not asked for, while an empty list says that they were but the
    // site has none. Automatic runs use the same distinction.
    if (withDBs) {
      params.set("dbs", dbs);
    } else {
      params.setRaw("dbs", json::Raw("null"));
    }
    params.set("archive", c.archive()).set("target", c.target).set("kind", "manuell");
    const json::Raw raw = json::ToRaw(params);
    if (!passthrough(w, "backup.create", &raw)) return;
    // Files without databases is "Dateisicherung", databases alone "Datenbank-Sicherung". The
    // entry says "gestartet" because the agent replies with a job that is still to finish.
    const char* label = files && withDBs ? "Sicherung" : files ? "Dateisicherung" : "Datenbank-Sicherung";
    s->LogAct(web::CurrentUser(r), std::string(label) + " von " + site->Name + " gestartet");
  }

  void restore(web::Request& r, web::Response& w) const {
    auto site = h{s}.find(r.param("name"));
    if (!site) return web::Fail(w, 404, "Domain nicht gefunden");
    struct Body {
      std::string file;
      // Both default to false, the opposite of create, so a restore touches just what the request
      // names.
      bool files = false, dbs = false;
      static constexpr auto jsonFields() {
        return std::tuple{json::field("file", &Body::file), json::field("files", &Body::files),
                          json::field("dbs", &Body::dbs)};
      }
    } body;
    if (web::ReadJSON(r, body)) return web::Fail(w, 400, "ungültige Anfrage");
    const json::Raw params = json::ToRaw(
        json::Object().set("domain", site->Name).set("file", body.file).set("files", body.files).set("dbs", body.dbs));
    if (!passthrough(w, "backup.restore", &params)) return;
    s->LogAct(web::CurrentUser(r), "Wiederherstellung von " + site->Name + " aus " + body.file + " gestartet");
  }

  void setAuto(web::Request& r, web::Response& w) const {
    struct Body {
      bool on = false;
      static constexpr auto jsonFields() { return std::tuple{json::field("on", &Body::on)}; }
    } body;
    if (web::ReadJSON(r, body)) return web::Fail(w, 400, "ungültige Anfrage");
    const std::string name = r.param("name");
    if (base::Error e = s->st().Update([&](store::Data& d) {
          for (auto& dom : d.Domains) {
            if (dom.Name != name) continue;
            // The switch is stored inverted. Automatic runs skip a domain with NoBackup set; a
            // manual run over all sites still includes it.
            dom.NoBackup = !body.on;
            return base::Error();
          }
          return base::Error("unverändert");
        });
        e && e.text() != "unverändert") {
      return web::Fail(w, 500, e.text());
    }
    web::WriteJSON(w, 200, json::Object().set("auto", body.on));
  }

  // The name goes to the agent as it stands in the route, with no lookup in the store, so a domain
  // missing there is not turned away at this point.
  void remove(web::Request& r, web::Response& w) const {
    const std::string file = r.param("file");
    const json::Raw params = json::ToRaw(json::Object().set("domain", r.param("name")).set("file", file));
    if (!passthrough(w, "backup.delete", &params)) return;
    s->LogAct(web::CurrentUser(r), "Sicherung " + file + " gelöscht");
  }

  void download(web::Request& r, web::Response& w) const {
    const std::string name = r.param("name");
    const std::string file = r.param("file");
    const std::string part = r.query("part");
    const json::Raw params = json::ToRaw(json::Object().set("domain", name).set("file", file).set("part", part));
    struct Reply {
      std::string File;
      static constexpr auto jsonFields() { return std::tuple{json::field("file", &Reply::File)}; }
    } reply;
    if (base::Error e = agent::Call("backup.download", params, reply)) return web::Fail(w, 400, e.text());
    // Derives the name shown to the browser. For the site "kunde" and "kunde-0102.tar.gz" the
    // stamp becomes "0102"; part "files" then gives "kunde-dateien-0102.tar.gz" and part "db:shop"
    // gives "shop-0102.sql.gz". Any other part keeps the archive's own name. The file actually
    // sent is the one the agent named in its reply.
    std::string stamp = base::Base(file);
    if (stamp.starts_with(name + "-")) stamp = stamp.substr(name.size() + 1);
    if (stamp.ends_with(".tar.gz")) stamp.resize(stamp.size() - 7);
    std::string shown = base::Base(file);
    if (part == "files") shown = name + "-dateien-" + stamp + ".tar.gz";
    if (part.starts_with("db:")) shown = part.substr(3) + "-" + stamp + ".sql.gz";
    sendSpooled(w, reply.File, shown, "application/gzip");
  }
};

}  // namespace

void backupRoutes(web::Server& s, web::Router& r) {
  Backups x{&s};
  // The inner handler copies x and the method pointer, so it stays valid after this function
  // returns; the server behind x must live as long as the router.
  auto guarded = [&](void (Backups::*method)(web::Request&, web::Response&) const) {
    return s.Auth([x, method](web::Request& req, web::Response& w) { (x.*method)(req, w); });
  };
  r.handle("GET /api/backups", guarded(&Backups::overview));
  r.handle("POST /api/backups/config", guarded(&Backups::saveConfig));
  r.handle("POST /api/backups/run", guarded(&Backups::runNow));
  r.handle("GET /api/backups/key", guarded(&Backups::key));
  r.handle("POST /api/backups/test", guarded(&Backups::test));
  r.handle("GET /api/domains/{name}/backups", guarded(&Backups::siteView));
  r.handle("POST /api/domains/{name}/backups", guarded(&Backups::create));
  r.handle("POST /api/domains/{name}/backups/restore", guarded(&Backups::restore));
  r.handle("POST /api/domains/{name}/backups/auto", guarded(&Backups::setAuto));
  r.handle("DELETE /api/domains/{name}/backups/{file}", guarded(&Backups::remove));
  r.handle("GET /api/domains/{name}/backups/{file}/download", guarded(&Backups::download));
}

// When the background's wait returns false, waitJob reports the job as still running, and runAll
// stops before the next site and closes its record. The lambda's reference to b is used during
// this call alone, as the run happens on the calling thread.
void backupSchedulerPass(web::Server& s, web::Background& b) {
  (void)backupTick(s, base::Time::Now(), [&b](std::chrono::milliseconds d) { return b.wait(d); });
}

}  // namespace hostweb
