/*
 * Builds the PHP-FPM pool and the nginx site of an application that comes with the panel, and puts
 * them into service. The two text builders touch no files; their results meet in the socket path,
 * which both derive from the program's and the application's name. applyBundledApp then writes the
 * texts, lets each server test its configuration and reloads them only after both tests pass,
 * holding the web configuration lock throughout.
 */
#include "hosting/hostagent/sites/bundled_app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/identity.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/sites/domains.h"
#include "paths/paths.h"

namespace hostagent {

std::string bundledPool(const BundledPool& pool) {
  const std::string name = std::string(base::ProgramName) + "-" + pool.name;
  std::string p = std::string("; verwaltet von ") + base::ProgramName + " – " + pool.title + "\n";
  p += "[" + name + "]\n";
  p += "user = www-data\n"
       "group = www-data\n";
  p += "listen = /run/php/" + name + ".sock\n";
  p += "listen.owner = www-data\n"
       "listen.group = www-data\n"
       "pm = ondemand\n";
  // These lines follow the section header, so each one is read as a setting of this pool.
  for (const auto& line : pool.settings) p += line + "\n";
  return p;
}

std::string bundledSite(const BundledSite& site) {
  const std::string port = std::to_string(site.port);
  std::string s;
  s += std::string("# verwaltet von ") + base::ProgramName + " – " + site.title + "\n";
  s += "server {\n";
  s += "    listen " + port + " ssl;\n";
  s += "    listen [::]:" + port + " ssl;\n";
  s += "    server_name _;\n";
  s += "    ssl_certificate " + site.cert + ";\n";
  s += "    ssl_certificate_key " + site.key + ";\n";
  s += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  s += "    root " + site.root + ";\n";
  s += "    index index.php;\n";
  s += "    client_max_body_size " + site.maxBody + ";\n";
  s += "    add_header X-Frame-Options SAMEORIGIN always;\n";
  s += "    add_header Referrer-Policy same-origin always;\n";
  // nginx takes the first regular expression location that matches, so the refusals must stand
  // before the PHP block. Otherwise a .php file below a refused path would still be run.
  for (const auto& pattern : site.denied) s += "    location ~ " + pattern + " { deny all; }\n";
  s += "    location / { try_files $uri $uri/ /index.php?$args; }\n";
  s += "    location ~ \\.php$ {\n";
  s += "        include snippets/fastcgi-php.conf;\n";
  s += "        fastcgi_pass unix:/run/php/" + std::string(base::ProgramName) + "-" + site.name + ".sock;\n";
  s += "    }\n";
  s += "}\n";
  return s;
}

base::Error applyBundledApp(agent::Writer& log, const BundledApp& app, const std::string& phpVersion) {
  const std::string pool = poolPath(phpVersion, app.name);
  const std::string site = sitePath(app.name);
  const std::string link = siteLinkPath(app.name);
  // nginx -t judges every site at once; a site half written by another
  // request must not fail this test, nor this site's removal undo its.
  std::lock_guard<std::mutex> web(webConfigLock());
  std::vector<std::string> dropped;
  for (const auto& v : phpVersions()) {
    // In test mode each other version is treated as if it held a copy, without looking at the
    // disk.
    if (v != phpVersion && (paths::DryRun() || base::EntryExists(poolPath(v, app.name)))) {
      agent::RemoveFile(poolPath(v, app.name));
      dropped.push_back(v);
    }
  }
  if (base::Error e = agent::WriteFile(pool, app.pool, 0644)) return e;
  if (base::Error e = agent::WriteFile(site, app.site, 0644)) return e;
  if (!paths::DryRun() && !base::EntryExists(link)) (void)::symlink(site.c_str(), link.c_str());
  if (auto t = agent::Run(&log, {}, "php-fpm" + phpVersion, {"-t"}); t.err) {
    agent::RemoveFile(pool);
    return t.err;
  }
  if (auto t = agent::Run(&log, {}, "nginx", {"-t"}); t.err) {
    // Removing the link is enough to disable the site; its text stays in place.
    agent::RemoveFile(link);
    return t.err;
  }
  // The versions that lost their copy are reloaded first, so they are told to give up the shared
  // socket before phpVersion's service is told to open it.
  for (const auto& v : dropped) (void)agent::Run(&log, {}, "systemctl", {"reload", "php" + v + "-fpm"});
  (void)agent::Run(&log, {}, "systemctl", {"reload", "php" + phpVersion + "-fpm"});
  (void)agent::Run(&log, {}, "systemctl", {"reload", "nginx"});
  return {};
}

}  // namespace hostagent
