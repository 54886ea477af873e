#include "hosting/hostagent/mail/webmail.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/certs/cert_paths.h"
#include "hosting/hostagent/net/open_firewall.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/sites/domains.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

const std::vector<std::string> kAptEnv = {"DEBIAN_FRONTEND=noninteractive"};
constexpr const char* kWebmailName = "webmail";  // kovra-webmail.conf of pool and site
// The pool runs as www-data and must read Roundcube's main file.
constexpr const char* kPoolGroup = "www-data";

struct WebmailRequest {
  std::string Hostname;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("hostname", &WebmailRequest::Hostname)}; }
};

std::string roundcubeRoot() {
  struct stat st;
  if (::stat("/var/lib/roundcube/public_html", &st) == 0 && S_ISDIR(st.st_mode)) return "/var/lib/roundcube/public_html";
  return "/usr/share/roundcube";
}

bool entryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The write replaces the file by a new one of root's; without its group the
// pool could no longer read Roundcube's configuration.
void writeRoundcubeMain(const std::string& content) {
  if (agent::WriteFile(kRoundcubeMain, content, 0640) || paths::DryRun()) return;
  if (const struct group* gr = ::getgrnam(kPoolGroup)) (void)::chown(kRoundcubeMain, 0, gr->gr_gid);
}

}  // namespace

std::string roundcubeSettings() {
  return "<?php\n"
         "// verwaltet vom Panel – wird bei Änderungen überschrieben\n"
         "$config['imap_host'] = 'localhost:143';\n"
         "$config['smtp_host'] = 'tls://localhost:587';\n"
         "$config['smtp_user'] = '%u';\n"
         "$config['smtp_pass'] = '%p';\n"
         "$config['smtp_conn_options'] = ['ssl' => ['verify_peer' => false, 'verify_peer_name' => false]];\n"
         "$config['product_name'] = 'Webmail';\n"
         "$config['language'] = 'de_DE';\n"
         "$config['plugins'] = ['archive', 'zipdownload', 'managesieve', 'markasjunk'];\n"
         "$config['managesieve_host'] = 'localhost';\n"
         "$config['junk_mbox'] = 'Junk';\n";
}

std::optional<std::string> includeRoundcubeSettings(std::string_view mainConf) {
  if (mainConf.find("conf.d/kovra") != std::string_view::npos) return std::nullopt;
  return std::string(mainConf) + "\n@include('" + kRoundcubeSettings + "');\n";
}

std::string webmailPool() {
  return "; verwaltet von kovra – Webmail\n"
         "[kovra-webmail]\n"
         "user = www-data\n"
         "group = www-data\n"
         "listen = /run/php/kovra-webmail.sock\n"
         "listen.owner = www-data\n"
         "listen.group = www-data\n"
         "pm = ondemand\n"
         "pm.max_children = 8\n"
         "php_admin_value[upload_max_filesize] = 50M\n"
         "php_admin_value[post_max_size] = 55M\n"
         "php_admin_value[memory_limit] = 256M\n";
}

std::string webmailSite(const std::string& cert, const std::string& key, const std::string& root) {
  const std::string port = std::to_string(kWebmailPort);
  std::string s;
  s += "# verwaltet von kovra – Webmail (Roundcube)\n";
  s += "server {\n";
  s += "    listen " + port + " ssl;\n";
  s += "    listen [::]:" + port + " ssl;\n";
  s += "    server_name _;\n";
  s += "    ssl_certificate " + cert + ";\n";
  s += "    ssl_certificate_key " + key + ";\n";
  s += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  s += "    root " + root + ";\n";
  s += "    index index.php;\n";
  s += "    client_max_body_size 60m;\n";
  s += "    add_header X-Frame-Options SAMEORIGIN always;\n";
  s += "    add_header Referrer-Policy same-origin always;\n";
  s += "    location ~ ^/(config|temp|logs|bin|SQL|installer)/ { deny all; }\n";
  s += "    location ~ /\\. { deny all; }\n";
  s += "    location / { try_files $uri $uri/ /index.php?$args; }\n";
  s += "    location ~ \\.php$ {\n";
  s += "        include snippets/fastcgi-php.conf;\n";
  s += "        fastcgi_pass unix:/run/php/kovra-webmail.sock;\n";
  s += "    }\n";
  s += "}\n";
  return s;
}

base::Error webmailInstall(agent::Writer& log, const std::string& host) {
  (void)agent::RunInput("roundcube-core roundcube/dbconfig-install boolean true\n"
                        "roundcube-core roundcube/database-type select sqlite3\n",
                        "debconf-set-selections", {});
  if (auto r = agent::Run(&log, kAptEnv, "apt-get", {"install", "-y", "-q", "roundcube", "roundcube-sqlite3",
                                                      "roundcube-plugins"});
      r.err) {
    return r.err;
  }
  const std::string root = roundcubeRoot();
  const std::vector<std::string> versions = phpVersions();
  if (versions.empty()) return base::Error("kein PHP-FPM installiert");
  const std::string v = versions.back();
  (void)agent::Run(&log, kAptEnv, "apt-get",
                   {"install", "-y", "-q", "php" + v + "-intl", "php" + v + "-sqlite3", "php" + v + "-mbstring",
                    "php" + v + "-xml"});
  const auto [cert, key] = certPaths(host);
  (void)agent::WriteFile(kRoundcubeSettings, roundcubeSettings(), 0644);
  if (auto main = base::ReadFile(kRoundcubeMain); !main.err) {
    if (auto with = includeRoundcubeSettings(main.value)) writeRoundcubeMain(*with);
  }
  std::lock_guard<std::mutex> web(webConfigLock());
  // A pool left under an older version would listen on the same socket.
  std::vector<std::string> dropped;
  for (const auto& other : versions) {
    if (other != v && entryExists(poolPath(other, kWebmailName))) {
      agent::RemoveFile(poolPath(other, kWebmailName));
      dropped.push_back(other);
    }
  }
  if (base::Error e = agent::WriteFile(poolPath(v, kWebmailName), webmailPool(), 0644)) return e;
  if (base::Error e = agent::WriteFile(sitePath(kWebmailName), webmailSite(cert, key, root), 0644)) return e;
  if (!paths::DryRun() && !entryExists(kWebmailSiteLink)) {
    (void)::symlink(sitePath(kWebmailName).c_str(), kWebmailSiteLink);
  }
  if (auto t = agent::Run(&log, {}, "nginx", {"-t"}); t.err) {
    agent::RemoveFile(kWebmailSiteLink);
    return t.err;
  }
  for (const auto& other : dropped) (void)agent::Run(&log, {}, "systemctl", {"reload", "php" + other + "-fpm"});
  (void)agent::Run(&log, {}, "systemctl", {"reload", "php" + v + "-fpm"});
  (void)agent::Run(&log, {}, "systemctl", {"reload", "nginx"});
  openFirewall(log, {std::to_string(kWebmailPort) + "/tcp"});
  log.write("Webmail ist erreichbar unter https://" + host + ":" + std::to_string(kWebmailPort) + "\n");
  return {};
}

void registerWebmailAction() {
  agent::Register("mail.webmail", [](const base::json::Raw& params) -> base::Result<base::json::Raw> {
    WebmailRequest req;
    (void)agent::Decode(params, req);
    // The name goes into the log and, through certPaths, into a path.
    if (!req.Hostname.empty() && !ValidDomain(req.Hostname)) return base::Error("ungültiger Mail-Hostname");
    const std::string host = req.Hostname;
    const std::string id = agent::StartJob("mail.webmail", "Webmail installieren",
                                           [host](agent::Writer& log) -> base::Result<base::json::Raw> {
                                             if (base::Error e = webmailInstall(log, host)) return e;
                                             return agent::NoResult();
                                           });
    return agent::JobReply(id);
  });
}

}  // namespace hostagent
