/*
 * Switches SFTP access of the sites' users and keeps the sshd rules that confine them. To enable a
 * login, sftpSet first calls ensureSFTP, which creates the group, writes the drop-in, has sshd
 * test it and reloads the service; only then does it set the password, unlock the user and add it
 * to the group. Disabling leaves the group and locks the password. The drop-in applies by group
 * membership alone, so both sides must take the name from sftpGroup.
 */
#include "hosting/hostagent/ftp/sftp_confinement.h"

#include <sys/stat.h>

#include <charconv>
#include <mutex>
#include <optional>

#include "agent/registry.h"
#include "agent/runner.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/ftp/login_rules.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

struct SFTPSetRequest {
  std::string Domain;
  bool Enabled = false;
  std::string Password;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("domain", &SFTPSetRequest::Domain), json::field("enabled", &SFTPSetRequest::Enabled),
                      json::field("password", &SFTPSetRequest::Password)};
  }
};

base::Result<base::json::Raw> sftpSet(const base::json::Raw& params) {
  SFTPSetRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (!ValidDomain(req.Domain)) return base::Error("ungültiger Domainname");
  const std::string user = SysUser(req.Domain);
  if (!req.Enabled) {
    (void)agent::Run(nullptr, {}, "gpasswd", {"-d", user, sftpGroup()});
    // A locked password also keeps the user out of FTPS, which asks PAM.
    (void)agent::Run(nullptr, {}, "passwd", {"-l", user});
    return agent::NoResult();
  }
  // Checked before anything is changed, so a refused password leaves the group, the drop-in and
  // the account as they were.
  if (!req.Password.empty()) {
    if (base::Error e = checkLoginPassword(req.Password)) return e;
  }
  // Must succeed first: without the active drop-in, the login would be opened without the rules
  // that lock it in.
  if (base::Error e = ensureSFTP()) return e;
  if (!req.Password.empty()) {
    // The line goes in on standard input, because arguments can be read in the process list.
    if (auto r = agent::RunInput(user + ":" + req.Password + "\n", "chpasswd", {}); r.err) return r.err;
  }
  (void)agent::Run(nullptr, {}, "passwd", {"-u", user});
  // -a adds the group to the user's others; -G alone would replace them.
  if (auto r = agent::Run(nullptr, {}, "usermod", {"-aG", sftpGroup(), user}); r.err) return r.err;
  return agent::Reply(base::json::Object().set("user", user).set("port", sshPort()));
}

}  // namespace

std::string sftpGroup() { return std::string(base::ProgramName) + "-sftp"; }

std::string sftpDropIn() {
  std::string t = std::string("# verwaltet von ") + base::ProgramName +
                  " – SFTP-Zugänge der Domains (chroot in den Domain-Ordner)\n";
  t += "Match Group " + sftpGroup() + "\n";
  // sshd accepts %h as a chroot only when the folder and all those above it belong to root and
  // nobody else can write to them. internal-sftp runs inside sshd, so the chroot needs no shell or
  // program of its own; -u 0027 takes group write and all access of others from new files.
  for (const char* line : {"ChrootDirectory %h", "ForceCommand internal-sftp -u 0027", "PasswordAuthentication yes",
                           "KbdInteractiveAuthentication yes", "AllowTcpForwarding no", "AllowAgentForwarding no",
                           "X11Forwarding no", "PermitTunnel no", "PermitTTY no"}) {
    t += std::string("    ") + line + "\n";
  }
  t += "# Kontext zurücksetzen, damit nachfolgende Einstellungen wieder global gelten\n";
  t += "Match all\n";
  return t;
}

int parseSSHPort(std::string_view text) {
  for (const auto& line : base::Split(text, "\n")) {
    if (line.rfind("port ", 0) != 0) continue;
    const std::string_view rest = base::TrimSpace(std::string_view(line).substr(5));
    int port = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    // The number must fill the whole rest of the line: "port 2222" gives 2222, while "port 22x" is
    // passed over and the search goes on.
    if (ec == std::errc() && end == rest.data() + rest.size() && !rest.empty()) return port;
  }
  return 22;
}

int sshPort() {
  if (paths::DryRun()) return 22;
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(30);
  const base::ProcessResult r = base::RunProcess("sshd", {"-T"}, opts);
  if (!r.failure.empty()) return 22;
  return parseSSHPort(r.output);
}

base::Error ensureSFTP() { return ensureSFTPIn(kSSHDropInDir); }

base::Error ensureSFTPIn(const std::string& dropInDir) {
  // The old content is what a refused drop-in is put back to, so two callers
  // must not write in turn.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // With -f, groupadd also succeeds when the group is already there.
  if (auto r = agent::Run(nullptr, {}, "groupadd", {"-f", sftpGroup()}); r.err) return r.err;
  struct stat st;
  if (!paths::DryRun() && (::stat(dropInDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return base::Error("OpenSSH-Server ist nicht installiert (apt install openssh-server)");
  }
  const std::string file = dropInDir + "/" + base::ProgramName + "-sftp.conf";
  const std::string text = sftpDropIn();
  std::optional<std::string> old;
  if (auto r = base::ReadFile(file); !r.err) {
    // The same text needs neither test nor reload, so repeated calls leave sshd alone.
    if (r.value == text) return {};
    old = std::move(r.value);
  }
  if (base::Error e = agent::WriteFile(file, text, 0644)) return e;
  // sshd -t reads the configuration from disk, so the file has to be written before it can be
  // tested. The running sshd keeps its old settings until the reload below.
  if (auto t = agent::Run(nullptr, {}, "sshd", {"-t"}); t.err) {
    if (old) {
      (void)agent::WriteFile(file, *old, 0644);
    } else {
      agent::RemoveFile(file);
    }
    return base::Error("SSH-Konfiguration ungültig: " + t.err.text());
  }
  // This form leaves a stopped service stopped; a running one takes up the new rules.
  if (auto r = agent::Run(nullptr, {}, "systemctl", {"try-reload-or-restart", "ssh"}); r.err) return r.err;
  return {};
}

void registerSFTPActions() {
  agent::Register("sftp.info", [](const base::json::Raw&) {
    return agent::Reply(base::json::Object().set("port", sshPort()));
  });
  agent::Register("sftp.set", sftpSet);
}

}  // namespace hostagent
