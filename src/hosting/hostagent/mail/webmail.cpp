/*
 * Installs Roundcube and puts it behind a PHP-FPM pool and an nginx site of its own. The
 * registered action checks the host name and starts a job; the job runs webmailInstall, which goes
 * from packages through configuration, pool and site to the firewall and a check of the live page.
 * The small functions before it only build the texts it writes. The order matters, since later
 * steps use what the packages have brought.
 */
#include "hosting/hostagent/mail/webmail.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "agent/system/apt.h"
#include "base/files.h"
#include "hosting/hostagent/certs/cert_paths.h"
#include "hosting/hostagent/mail/mail_install.h"
#include "hosting/hostagent/mail/webmail_check.h"
#include "hosting/hostagent/net/open_firewall.h"
#include "hosting/hostagent/sites/bundled_app.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

constexpr const char* kWebmailName = "webmail";  // kovra-webmail.conf of pool and site
// The pool runs as www-data and must read Roundcube's main file.
constexpr const char* kPoolGroup = "www-data";

struct WebmailRequest {
  std::string Hostname;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("hostname", &WebmailRequest::Hostname)}; }
};

// The write replaces the file by a new one of root's; without its group the
// pool could no longer read Roundcube's configuration.
void writeRoundcubeMain(const std::string& content) {
  // Mode 0640 gives other users nothing, so the group decides whether the pool can read the file.
  // A failed write and test mode both end here, before the ownership is touched.
  if (agent::WriteFile(kRoundcubeMain, content, 0640) || paths::DryRun()) return;
  if (const struct group* gr = ::getgrnam(kPoolGroup)) (void)::chown(kRoundcubeMain, 0, gr->gr_gid);
}

}  // namespace

std::string roundcubeRoot() {
  struct stat st;
  // stat follows symbolic links, so a link that leads to a folder counts as the public folder too.
  if (::stat("/var/lib/roundcube/public_html", &st) == 0 && S_ISDIR(st.st_mode)) return "/var/lib/roundcube/public_html";
  return "/usr/share/roundcube";
}

// PHP text for kRoundcubeSettings. Roundcube puts the name and password of the login in place of
// %u and %p, so mail is submitted as the mailbox user who is signed in.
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
  // The text searched for is part of kRoundcubeSettings, so a second installation finds its own
  // line and adds no other. Whoever changes that path must keep the two in step.
  if (mainConf.find("conf.d/kovra") != std::string_view::npos) return std::nullopt;
  // Appended at the end because in PHP the later assignment wins: the panel's values replace those
  // set further up. The @ keeps PHP quiet when the file is absent.
  return std::string(mainConf) + "\n@include('" + kRoundcubeSettings + "');\n";
}

std::string webmailPool() {
  // post_max_size is above upload_max_filesize because a request carries form fields and encoding
  // besides the file: a 50M attachment still fits into 55M.
  return bundledPool({kWebmailName,
                      "Webmail",
                      {"pm.max_children = 8", "php_admin_value[upload_max_filesize] = 50M",
                       "php_admin_value[post_max_size] = 55M", "php_admin_value[memory_limit] = 256M"}});
}

std::string webmailSite(const std::string& cert, const std::string& key, const std::string& root) {
  return bundledSite({kWebmailName,
                      "Webmail (Roundcube)",
                      kWebmailPort,
                      cert,
                      key,
                      root,
                      "60m",
                      {"^/(config|temp|logs|bin|SQL|installer)/", "/\\."}});
}

base::Error webmailInstall(agent::Writer& log, const std::string& host) {
  (void)agent::RunInput("roundcube-core roundcube/dbconfig-install boolean true\n"
                        "roundcube-core roundcube/database-type select sqlite3\n",
                        "debconf-set-selections", {});
  // The debconf answers above must be stored before this call, since the package's setup reads
  // them while it is being installed.
  if (auto r = agent::AptGet(log, {"install", "-y", "-q", "roundcube", "roundcube-sqlite3",
                                                      "roundcube-plugins"});
      r.err) {
    return r.err;
  }
  // Asked only after the installation, because the package brings the folder it looks for.
  const std::string root = roundcubeRoot();
  const std::vector<std::string> versions = phpVersions();
  if (versions.empty()) return base::Error("kein PHP-FPM installiert");
  // back() on an empty vector is undefined, hence the test before it. The same version names the
  // extension packages and goes to applyBundledApp: "8.3" gives php8.3-intl and so on.
  const std::string v = versions.back();
  (void)agent::AptGet(log, {"install", "-y", "-q", "php" + v + "-intl", "php" + v + "-sqlite3", "php" + v + "-mbstring",
                    "php" + v + "-xml"});
  const auto [cert, key] = certPaths(host);
  (void)agent::WriteFile(kRoundcubeSettings, roundcubeSettings(), 0644);
  // The settings file is written before the main file includes it. A main file that can't be read
  // is left alone, and one that has the include is not rewritten.
  if (auto main = base::ReadFile(kRoundcubeMain); !main.err) {
    if (auto with = includeRoundcubeSettings(main.value)) writeRoundcubeMain(*with);
  }
  if (base::Error e = applyBundledApp(log, {kWebmailName, webmailPool(), webmailSite(cert, key, root)}, v)) return e;
  openFirewall(log, {std::to_string(kWebmailPort) + "/tcp"});
  // The address is logged only after this check, so a page that does not come up fails the job
  // although pool and site are already in place.
  if (base::Error e = checkWebmail(log, std::chrono::minutes(1))) return e;
  log.write("Webmail ist erreichbar unter https://" + host + ":" + std::to_string(kWebmailPort) + "\n");
  return {};
}

void registerWebmailAction() {
  agent::Register("mail.webmail", [](const base::json::Raw& params) -> base::Result<base::json::Raw> {
    WebmailRequest req;
    (void)agent::Decode(params, req);
    // The name goes into the log and, through certPaths, into a path.
    if (!req.Hostname.empty() && !ValidDomain(req.Hostname)) return base::Error("ungültiger Mail-Hostname");
    // The job's lambda takes its own copy of the name, because req is gone once this handler has
    // returned.
    const std::string host = req.Hostname;
    const std::string id = agent::StartJob("mail.webmail", "Webmail installieren",
                                           [host](agent::Writer& log) -> base::Result<base::json::Raw> {
                                             if (base::Error e = webmailInstall(log, host)) return e;
                                             return agent::NoResult();
                                           });
    // The reply names the job and not its outcome; an error from webmailInstall becomes the job's
    // result.
    return agent::JobReply(id);
  });
}

}  // namespace hostagent
