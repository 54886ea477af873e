#include "hosting/hostagent/db/db_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/db/phpmyadmin.h"
#include "hosting/hostagent/db/sql.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/sites/domains.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

bool entryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool quietlySucceeds(const std::string& program, const std::vector<std::string>& args) {
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(30);
  return base::RunProcess(program, args, opts).failure.empty();
}

std::string fpmUnit(const std::string& version) { return "php" + version + "-fpm"; }

const std::vector<std::string> kAptEnv = {"DEBIAN_FRONTEND=noninteractive"};

}  // namespace

DBStatus dbStatus() {
  DBStatus s;
  if (paths::DryRun()) {
    s.Installed = s.Running = true;
    s.Version = "10.11.11-MariaDB";
    s.PMA = !pmaVersion().empty() || paths::Env("PANEL_TEST_PMA") == "1";
    if (s.PMA) s.PMAVersion = "5.2.2";
    return s;
  }
  s.Installed = base::FileExists("/usr/sbin/mariadbd") || !base::LookPath("mariadbd").empty();
  s.Running = quietlySucceeds("systemctl", {"is-active", "--quiet", "mariadb"});
  if (s.Running) {
    if (auto v = runSQL("SELECT VERSION();"); !v.err) s.Version = v.value;
  }
  s.PMA = pmaInstalled();
  if (s.PMA) {
    s.PMAVersion = pmaVersion();
    const std::string latest = cachedLatestPMA();
    if (newerVersion(latest, s.PMAVersion)) s.PMALatest = latest;
  }
  return s;
}

std::string pmaPoolPath(const std::string& phpVersion) { return poolPath(phpVersion, "pma"); }
std::string pmaSitePath() { return sitePath("pma"); }
std::string pmaSiteLink() { return siteLinkPath("pma"); }

std::string pmaPool(const std::string& dir) {
  const std::string slug = base::ProgramName;
  std::string p;
  p += "; verwaltet von " + slug + " – phpMyAdmin\n";
  p += "[" + slug + "-pma]\n";
  p += "user = www-data\n";
  p += "group = www-data\n";
  p += "listen = /run/php/" + slug + "-pma.sock\n";
  p += "listen.owner = www-data\n";
  p += "listen.group = www-data\n";
  p += "pm = ondemand\n";
  p += "pm.max_children = 6\n";
  p += "pm.process_idle_timeout = 60s\n";
  p += "php_admin_value[open_basedir] = " + dir + "/:/tmp/:/usr/share/php/\n";
  p += "php_admin_value[upload_max_filesize] = 256M\n";
  p += "php_admin_value[post_max_size] = 256M\n";
  p += "php_admin_value[memory_limit] = 512M\n";
  p += "php_admin_value[max_execution_time] = 600\n";
  p += "php_admin_value[session.save_path] = " + dir + "/tmp\n";
  return p;
}

std::string pmaSite(const std::string& etc, const std::string& dir, int port) {
  const std::string slug = base::ProgramName;
  const std::string p = std::to_string(port);
  std::string s;
  s += "# verwaltet von " + slug + " – phpMyAdmin\n";
  s += "server {\n";
  s += "    listen " + p + " ssl;\n";
  s += "    listen [::]:" + p + " ssl;\n";
  s += "    server_name _;\n";
  s += "    ssl_certificate " + etc + "/tls/cert.pem;\n";
  s += "    ssl_certificate_key " + etc + "/tls/key.pem;\n";
  s += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  s += "    root " + dir + ";\n";
  s += "    index index.php;\n";
  s += "    client_max_body_size 256m;\n";
  s += "    add_header X-Frame-Options SAMEORIGIN always;\n";
  s += "    add_header Referrer-Policy same-origin always;\n";
  s += "    location ~ ^/(libraries|templates|vendor|setup|sql|tmp|config\\.inc\\.php|\\.installed-version) { deny all; }\n";
  s += "    location / { try_files $uri $uri/ /index.php?$args; }\n";
  s += "    location ~ \\.php$ {\n";
  s += "        include snippets/fastcgi-php.conf;\n";
  s += "        fastcgi_pass unix:/run/php/" + slug + "-pma.sock;\n";
  s += "    }\n";
  s += "}\n";
  return s;
}

void removeAdminer(agent::Writer& log) {
  const std::string slug = base::ProgramName;
  const std::string enabled = "/etc/nginx/sites-enabled/" + slug + "-adminer.conf";
  if (!entryExists(enabled)) return;
  log.write("Entferne Adminer …\n");
  agent::RemoveFile(enabled);
  agent::RemoveFile("/etc/nginx/sites-available/" + slug + "-adminer.conf");
  for (const auto& v : phpVersions()) agent::RemoveFile(poolPath(v, "adminer"));
  if (!paths::DryRun()) {
    std::error_code ec;
    std::filesystem::remove_all(paths::Join(paths::Opt(), "adminer"), ec);
  }
}

base::Error applyPMAWeb(agent::Writer& log, const std::string& phpVersion) {
  const std::vector<std::string> versions = phpVersions();
  const std::string dir = pmaDir();
  // nginx -t judges every site at once; a site half written by another
  // request must not fail this test, nor this site's removal undo its.
  std::lock_guard<std::mutex> web(webConfigLock());
  for (const auto& v : versions) {
    if (v != phpVersion) agent::RemoveFile(pmaPoolPath(v));
  }
  const std::string pool = pmaPoolPath(phpVersion);
  if (base::Error e = agent::WriteFile(pool, pmaPool(dir), 0644)) return e;
  if (base::Error e = agent::WriteFile(pmaSitePath(), pmaSite(paths::Etc(), dir, kPMAPort), 0644)) return e;
  if (!paths::DryRun() && !entryExists(pmaSiteLink())) (void)::symlink(pmaSitePath().c_str(), pmaSiteLink().c_str());
  if (auto t = agent::Run(&log, {}, "php-fpm" + phpVersion, {"-t"}); t.err) {
    agent::RemoveFile(pool);
    return t.err;
  }
  if (auto t = agent::Run(&log, {}, "nginx", {"-t"}); t.err) {
    agent::RemoveFile(pmaSiteLink());
    return t.err;
  }
  for (const auto& v : versions) (void)agent::Run(&log, {}, "systemctl", {"reload", fpmUnit(v)});
  (void)agent::Run(&log, {}, "systemctl", {"reload", "nginx"});
  return {};
}

base::Result<DBStatus> setupDBServer(agent::Writer& log) {
  // Two setups at once would share the apt lock and phpMyAdmin's .new tree:
  // the later one waits for the earlier.
  static std::mutex one;
  std::unique_lock<std::mutex> alone(one, std::try_to_lock);
  if (!alone.owns_lock()) {
    log.write("Warte auf die laufende Einrichtung …\n");
    alone.lock();
  }
  const bool installed = dbStatus().Installed;
  if (!installed) log.write("Installiere MariaDB …\n");
  if (auto r = agent::Run(&log, kAptEnv, "apt-get", {"update", "-q"}); r.err) return r.err;
  std::vector<std::string> install = {"install", "-y", "-q", "php-mysql", "php-mbstring",
                                      "php-xml", "php-zip", "php-gd", "php-curl"};
  if (!installed) install.insert(install.end(), {"mariadb-server", "mariadb-client"});
  if (auto r = agent::Run(&log, kAptEnv, "apt-get", install); r.err) return r.err;
  if (auto r = agent::Run(&log, {}, "systemctl", {"enable", "--now", "mariadb"}); r.err) return r.err;
  const std::vector<std::string> versions = phpVersions();
  if (versions.empty()) return base::Error("kein PHP-FPM installiert");
  removeAdminer(log);
  auto version = installPMA(log);
  if (version.err) return version.err;
  if (base::Error e = applyPMAWeb(log, versions.back())) return e;
  if (!paths::DryRun()) {
    base::ProcessOptions opts;
    opts.timeout = std::chrono::seconds(30);
    const base::ProcessResult ufw = base::RunProcess("ufw", {"status"}, opts);
    if (ufw.failure.empty() && ufw.output.find("Status: active") != std::string::npos) {
      (void)agent::Run(&log, {}, "ufw", {"allow", std::to_string(kPMAPort) + "/tcp"});
    }
  }
  log.write("phpMyAdmin " + version.value + " ist erreichbar unter https://<server>:" + std::to_string(kPMAPort) + "\n");
  return dbStatus();
}

void registerDBServerActions() {
  agent::Register("db.status", [](const base::json::Raw&) { return agent::Reply(dbStatus()); });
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
