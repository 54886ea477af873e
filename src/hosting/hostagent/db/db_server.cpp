/*
 * Reports the state of MariaDB and phpMyAdmin and sets both up. The setup runs as a background
 * job: it installs packages through apt, starts the server, clears away an Adminer site, installs
 * phpMyAdmin, puts its pool and nginx site in place and opens the port if ufw is active. Its steps
 * build on each other, and most failures end it at once. The status is read afresh from the system
 * on each call, and the setup uses it both to decide what to install and as its result.
 */
#include "hosting/hostagent/db/db_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "agent/system/apt.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/db/phpmyadmin.h"
#include "hosting/hostagent/db/sql.h"
#include "hosting/hostagent/sites/bundled_app.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/sites/domains.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// Whatever RunProcess reports as a failure counts as no, including a program that overruns the 30
// seconds, so a hanging systemctl cannot block the status for long.
bool quietlySucceeds(const std::string& program, const std::vector<std::string>& args) {
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(30);
  return base::RunProcess(program, args, opts).failure.empty();
}

}  // namespace

DBStatus dbStatus() {
  DBStatus s;
  // A dry run answers with fixed values and asks neither systemd nor the database.
  if (paths::DryRun()) {
    s.Installed = s.Running = true;
    s.Version = "10.11.11-MariaDB";
    s.PMA = !pmaVersion().empty() || paths::Env("PANEL_TEST_PMA") == "1";
    if (s.PMA) s.PMAVersion = "5.2.2";
    return s;
  }
  // The fixed path is tried first because /usr/sbin may be missing from the search path of the
  // process.
  s.Installed = base::FileExists("/usr/sbin/mariadbd") || !base::LookPath("mariadbd").empty();
  s.Running = quietlySucceeds("systemctl", {"is-active", "--quiet", "mariadb"});
  if (s.Running) {
    // If the query fails, Version stays empty while Running remains true.
    if (auto v = runSQL("SELECT VERSION();"); !v.err) s.Version = v.value;
  }
  s.PMA = pmaInstalled();
  if (s.PMA) {
    s.PMAVersion = pmaVersion();
    const std::string latest = cachedLatestPMA();
    // PMALatest is set only for a real update: with 5.2.2 installed, a cached 5.2.3 is reported.
    // Otherwise it stays empty and is left out of the JSON.
    if (newerVersion(latest, s.PMAVersion)) s.PMALatest = latest;
  }
  return s;
}

// The key pma in these three paths must match the one in pmaPool, pmaSite and applyPMAWeb.
std::string pmaPoolPath(const std::string& phpVersion) { return poolPath(phpVersion, "pma"); }
std::string pmaSitePath() { return sitePath("pma"); }
std::string pmaSiteLink() { return siteLinkPath("pma"); }

// Sessions are stored in dir/tmp, which lies inside open_basedir; PHP could not use a save path
// outside it. An upload has to fit upload_max_filesize, post_max_size and the 256m given to the
// nginx site, so raising just one of them has no effect.
std::string pmaPool(const std::string& dir) {
  return bundledPool({"pma",
                      "phpMyAdmin",
                      {"pm.max_children = 6", "pm.process_idle_timeout = 60s",
                       "php_admin_value[open_basedir] = " + dir + "/:/tmp/:/usr/share/php/",
                       "php_admin_value[upload_max_filesize] = 256M", "php_admin_value[post_max_size] = 256M",
                       "php_admin_value[memory_limit] = 512M", "php_admin_value[max_execution_time] = 600",
                       "php_admin_value[session.save_path] = " + dir + "/tmp"}});
}

std::string pmaSite(const std::string& etc, const std::string& dir, int port) {
  return bundledSite({"pma",
                      "phpMyAdmin",
                      port,
                      etc + "/tls/cert.pem",
                      etc + "/tls/key.pem",
                      dir,
                      "256m",
                      {"^/(libraries|templates|vendor|setup|sql|tmp|config\\.inc\\.php|\\.installed-version)"}});
}

// The enabled site serves as the marker of an old setup; without it nothing is touched. The
// servers are not reloaded here: in setupDBServer the later applyPMAWeb does that.
void removeAdminer(agent::Writer& log) {
  const std::string slug = base::ProgramName;
  const std::string enabled = "/etc/nginx/sites-enabled/" + slug + "-adminer.conf";
  if (!base::EntryExists(enabled)) return;
  log.write("Entferne Adminer …\n");
  agent::RemoveFile(enabled);
  agent::RemoveFile("/etc/nginx/sites-available/" + slug + "-adminer.conf");
  // The pool may belong to any installed PHP version, so the path is tried for each.
  for (const auto& v : phpVersions()) agent::RemoveFile(poolPath(v, "adminer"));
  if (!paths::DryRun()) {
    // With the error code the call does not throw, and a directory that cannot be removed does not
    // stop the setup.
    std::error_code ec;
    std::filesystem::remove_all(paths::Join(paths::Opt(), "adminer"), ec);
  }
}

base::Error applyPMAWeb(agent::Writer& log, const std::string& phpVersion) {
  const std::string dir = pmaDir();
  return applyBundledApp(log, {"pma", pmaPool(dir), pmaSite(paths::Etc(), dir, kPMAPort)}, phpVersion);
}

base::Result<DBStatus> setupDBServer(agent::Writer& log) {
  // Two setups at once would share the apt lock and phpMyAdmin's .new tree:
  // the later one waits for the earlier.
  static std::mutex one;
  // The first attempt does not block, so that the log can say why nothing happens before the real
  // wait begins.
  std::unique_lock<std::mutex> alone(one, std::try_to_lock);
  if (!alone.owns_lock()) {
    log.write("Warte auf die laufende Einrichtung …\n");
    alone.lock();
  }
  // Read only once the lock is held, so a setup that had to wait sees the server its predecessor
  // installed.
  const bool installed = dbStatus().Installed;
  if (!installed) log.write("Installiere MariaDB …\n");
  if (auto r = agent::AptGet(log, {"update", "-q"}); r.err) return r.err;
  std::vector<std::string> install = {"install", "-y", "-q", "php-mysql", "php-mbstring",
                                      "php-xml", "php-zip", "php-gd", "php-curl"};
  // Apt would upgrade an installed package named here, so the server packages are listed only when
  // MariaDB is missing. The PHP modules are requested on every run.
  if (!installed) install.insert(install.end(), {"mariadb-server", "mariadb-client"});
  if (auto r = agent::AptGet(log, install); r.err) return r.err;
  if (auto r = agent::Run(&log, {}, "systemctl", {"enable", "--now", "mariadb"}); r.err) return r.err;
  const std::vector<std::string> versions = phpVersions();
  // This check also guards versions.back() below, which is undefined on an empty vector.
  if (versions.empty()) return base::Error("kein PHP-FPM installiert");
  removeAdminer(log);
  auto version = installPMA(log);
  if (version.err) return version.err;
  if (base::Error e = applyPMAWeb(log, versions.back())) return e;
  if (!paths::DryRun()) {
    base::ProcessOptions opts;
    opts.timeout = std::chrono::seconds(30);
    const base::ProcessResult ufw = base::RunProcess("ufw", {"status"}, opts);
    // "Status: inactive" does not contain the searched text, so a rule is added only to a running
    // firewall. A missing ufw shows up as a failure and is skipped, and a refused rule does not
    // fail the setup.
    if (ufw.failure.empty() && ufw.output.find("Status: active") != std::string::npos) {
      (void)agent::Run(&log, {}, "ufw", {"allow", std::to_string(kPMAPort) + "/tcp"});
    }
  }
  log.write("phpMyAdmin " + version.value + " ist erreichbar unter https://<server>:" + std::to_string(kPMAPort) + "\n");
  return dbStatus();
}

void registerDBServerActions() {
  agent::Register("db.status", [](const base::json::Raw&) { return agent::Reply(dbStatus()); });
  // Installing packages can take minutes, so the action only starts the job and replies with its
  // id; the final status becomes the job's result.
  agent::Register("db.setup", [](const base::json::Raw&) -> base::Result<base::json::Raw> {
    const std::string id = agent::StartJob("db.setup", "MariaDB und phpMyAdmin einrichten",
                                           [](agent::Writer& log) -> base::Result<base::json::Raw> {
                                             auto st = setupDBServer(log);
                                             if (st.err) return st.err;
                                             return agent::Reply(st.value);
                                           });
    return agent::JobReply(id);
  });
}

}  // namespace hostagent
