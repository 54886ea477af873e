/*
 * Sets up vsftpd as an FTPS server and switches the logins of single sites on and off. ftpSetup
 * runs as a job: it installs the package, keeps a foreign configuration, creates the allow-list,
 * writes the PAM service and vsftpd.conf, then starts the server and opens the firewall.
 * vsftpdConfig and ftpPAMService only build the texts; ftpPAMName ties them together, since the
 * configuration names the service by its file name. ftpDomain wants an installed server before it
 * adds a site's user to the list.
 */
#include "hosting/hostagent/ftp/ftps_server.h"

#include <sys/stat.h>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "agent/system/apt.h"
#include "base/files.h"
#include "base/identity.h"
#include "hosting/hostagent/certs/cert_paths.h"
#include "hosting/hostagent/ftp/accounts.h"
#include "hosting/hostagent/ftp/ftp_status.h"
#include "hosting/hostagent/ftp/ftp_users.h"
#include "hosting/hostagent/net/open_firewall.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

constexpr const char* kConf = "/etc/vsftpd.conf";
constexpr const char* kConfSaved = "/etc/vsftpd.conf.vor-panel";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A configuration found before the panel's first setup is kept once; the
// panel's own files carry the marker and are never taken for it.
void saveForeignConfig() {
  auto old = base::ReadFile(kConf);
  // The first line of vsftpdConfig holds this text, so the wording there and here must stay alike;
  // otherwise a second setup would save the panel's own file over the kept one.
  if (old.err || old.value.find("verwaltet von") != std::string::npos) return;
  (void)agent::WriteFile(kConfSaved, old.value, 0644);
}

base::Error createAllowList() {
  const std::string file = ftpUsersFile();
  // An existing list stays untouched, so running the setup again keeps the logins already switched
  // on.
  if (exists(file)) return {};
  if (paths::DryRun()) {
    // For real, so that the status reads installed afterwards.
    if (base::Error e = base::MkdirAll(base::Dir(file), 0755)) return e;
    return base::WriteFileAtomic(file, file + ".tmp-" + base::ProgramName, "", 0644);
  }
  return agent::WriteFile(file, "", 0644);
}

struct DomainSwitch {
  std::string Domain;
  bool On = false;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("domain", &DomainSwitch::Domain), json::field("on", &DomainSwitch::On)};
  }
};

base::Result<base::json::Raw> ftpDomain(const base::json::Raw& params) {
  DomainSwitch req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (!ValidDomain(req.Domain)) return base::Error("ungültige Domain");
  // Switching off needs no server: a login can be taken from the list even after vsftpd was
  // removed.
  if (req.On && !ftpStatus().Installed) return base::Error("bitte zuerst den FTP-Server einrichten");
  if (base::Error e = setFTPUser(SysUser(req.Domain), req.On)) return e;
  return agent::Reply(base::json::Object().set("ok", true));
}

}  // namespace

std::string ftpPAMName() { return std::string(base::ProgramName) + "-ftp"; }

std::string vsftpdConfig(const std::string& cert, const std::string& key) {
  std::string c;
  c += std::string("# verwaltet von ") + base::ProgramName + " – FTP nur mit TLS (FTPS)\n";
  // vsftpd takes only one of the two listen options; the IPv6 socket also accepts IPv4 clients.
  // With allow_writeable_chroot=NO it refuses a login that may write to its own root folder.
  for (const char* line : {"listen=NO", "listen_ipv6=YES", "anonymous_enable=NO", "local_enable=YES",
                           "write_enable=YES", "local_umask=027", "file_open_mode=0666", "chroot_local_user=YES",
                           "allow_writeable_chroot=NO", "secure_chroot_dir=/var/run/vsftpd/empty"}) {
    c += std::string(line) + "\n";
  }
  c += "pam_service_name=" + ftpPAMName() + "\n";
  // userlist_deny=NO turns the list into an allow-list: a login missing from it is refused before
  // a password is asked for.
  c += "userlist_enable=YES\nuserlist_deny=NO\n";
  c += "userlist_file=" + ftpUsersFile() + "\n";
  // The two force options refuse logins and data transfers without TLS. require_ssl_reuse=NO
  // admits clients whose data connection does not resume the TLS session of the control
  // connection.
  for (const char* line : {"hide_ids=YES", "setproctitle_enable=YES", "utf8_filesystem=YES", "xferlog_enable=YES",
                           "xferlog_std_format=NO", "log_ftp_protocol=NO", "ssl_enable=YES", "allow_anon_ssl=NO",
                           "force_local_logins_ssl=YES", "force_local_data_ssl=YES", "ssl_tlsv1=NO", "ssl_sslv2=NO",
                           "ssl_sslv3=NO", "require_ssl_reuse=NO", "ssl_ciphers=HIGH"}) {
    c += std::string(line) + "\n";
  }
  c += "rsa_cert_file=" + cert + "\n";
  c += "rsa_private_key_file=" + key + "\n";
  c += "pasv_enable=YES\n";
  c += "pasv_min_port=" + std::to_string(kFTPPassiveMin) + "\n";
  c += "pasv_max_port=" + std::to_string(kFTPPassiveMax) + "\n";
  c += "max_per_ip=10\nidle_session_timeout=900\n";
  return c;
}

std::string ftpPAMService() {
  // Names in /etc/ftpusers are refused, and onerr=succeed lets the login go on when that file is
  // missing.
  return "# verwaltet vom Panel – FTP-Anmeldung (ohne Shell-Prüfung)\n"
         "auth     required pam_listfile.so item=user sense=deny file=/etc/ftpusers onerr=succeed\n"
         "@include common-auth\n"
         "@include common-account\n"
         "@include common-session\n";
}

base::Error ftpSetup(agent::Writer& log) {
  const bool dry = paths::DryRun();
  if (!dry && !exists("/usr/sbin/vsftpd")) {
    auto r = agent::AptGet(log, {"install", "-y", "-q", "vsftpd"});
    if (r.err) return r.err;
  }
  const auto [cert, key] = certPaths("");
  if (!dry) {
    // Has to come before kConf is written below, after which the earlier content would be gone.
    saveForeignConfig();
    (void)base::MkdirAll("/var/run/vsftpd/empty", 0755);
    (void)base::MkdirAll(accountHomes(), 0755);
  }
  if (base::Error e = createAllowList()) return e;
  if (base::Error e = agent::WriteFile("/etc/pam.d/" + ftpPAMName(), ftpPAMService(), 0644)) return e;
  if (base::Error e = agent::WriteFile(kConf, vsftpdConfig(cert, key), 0644)) return e;
  // On a server that already runs, enable --now changes nothing, so its success does not yet mean
  // that the new configuration is in use.
  if (auto r = agent::Run(&log, {}, "systemctl", {"enable", "--now", "vsftpd"}); r.err) return r.err;
  // The configuration written above is read by the restart.
  (void)agent::Run(&log, {}, "systemctl", {"restart", "vsftpd"});
  openFirewall(log, {"21/tcp", std::to_string(kFTPPassiveMin) + ":" + std::to_string(kFTPPassiveMax) + "/tcp"});
  log.write("FTP-Server läuft (nur mit TLS). In FileZilla: Protokoll „FTP“, Verschlüsselung „Explizites FTP über "
            "TLS“.\n");
  return {};
}

void registerFTPSActions() {
  agent::Register("ftp.status", [](const base::json::Raw&) { return agent::Reply(ftpStatus()); });
  agent::Register("ftp.setup", [](const base::json::Raw&) {
    return agent::JobReply(agent::StartJob("ftp.setup", "FTP-Server (FTPS) einrichten", [](agent::Writer& log) {
      if (base::Error e = ftpSetup(log)) return base::Result<base::json::Raw>(e);
      return agent::NoResult();
    }));
  });
  agent::Register("ftp.domain", ftpDomain);
}

}  // namespace hostagent
