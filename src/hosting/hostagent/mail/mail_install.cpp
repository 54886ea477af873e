/*
 * Installs and configures the mail server in one job. The action validates the configuration
 * before the job starts; mailInstall then installs the packages, creates the vmail user, sets up
 * Postfix through postconf, writes the files of Dovecot and rspamd from the text builders here,
 * and hands the variable part to mailApply. Only after that are the services started and the ports
 * opened. Steps the server cannot do without end the job with their error, while the others have
 * their result discarded.
 */
#include "hosting/hostagent/mail/mail_install.h"

#include "agent/jobs.h"
#include "agent/registry.h"
#include "agent/system/apt.h"
#include "base/files.h"
#include "hosting/hostagent/certs/cert_paths.h"
#include "hosting/hostagent/mail/mail_apply.h"
#include "hosting/hostagent/mail/mail_render.h"
#include "hosting/hostagent/mail/mail_tls_floor.h"
#include "hosting/hostagent/mail/postconf_read.h"
#include "hosting/hostagent/mail/vmail_user.h"
#include "hosting/hostagent/net/open_firewall.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// The leading line feed ties the match to the start of a line, so a line already switched off,
// which begins with "#", is not found again.
constexpr const char* kAuthInclude = "\n!include auth-system.conf.ext";
constexpr const char* kAuthSwitchedOff = "\n#!include auth-system.conf.ext  # abgeschaltet vom Panel";

// A block of Dovecot's configuration: "name {", the lines one level in, "}".
std::string block(const std::string& indent, const std::string& head, const std::vector<std::string>& lines) {
  std::string out = indent + head + " {\n";
  for (const auto& l : lines) out += indent + "  " + l + "\n";
  return out + indent + "}\n";
}

// mailbox("Junk") gives a block with "special_use = \Junk", which tells mail programs the folder's
// purpose, and "auto = subscribe", which creates and subscribes it.
std::string mailbox(const std::string& name) {
  return block("  ", "mailbox " + name, {"special_use = \\" + name, "auto = subscribe"});
}

// The sockets belong to postfix and lie below its spool directory, where Postfix services confined
// to that directory can still reach them.
std::string listener(const std::string& service, const std::string& socket, const std::string& mode) {
  return "service " + service + " {\n" +
         block("  ", "unix_listener " + socket, {"mode = " + mode, "user = postfix", "group = postfix"}) + "}\n";
}

// A file the server also runs without: a failed write does not stop the job.
void writeOptional(const std::string& path, const std::string& content, mode_t mode) {
  (void)agent::WriteFile(path, content, mode);
}

}  // namespace

std::vector<std::string> mailPackages(bool antivirus) {
  std::vector<std::string> list = {"postfix",       "dovecot-core",  "dovecot-imapd",         "dovecot-pop3d",
                                   "dovecot-lmtpd", "dovecot-sieve", "dovecot-managesieved", "rspamd",
                                   "redis-server"};
  if (antivirus) list.insert(list.end(), {"clamav-daemon", "clamav-freshclam"});
  return list;
}

const std::vector<std::string>& mailPorts() {
  static const std::vector<std::string> ports = {"25/tcp",  "465/tcp", "587/tcp", "993/tcp",
                                                 "995/tcp", "143/tcp", "110/tcp", "4190/tcp"};
  // Built once and kept for the life of the process, so the returned reference stays valid.
  return ports;
}

std::string dovecotDropIn(const std::string& host, const std::string& cert, const std::string& key, int vmailUID,
                          const std::string& minProtocol) {
  const std::string uid = std::to_string(vmailUID);
  std::string s;
  s += "# verwaltet von kovra – E-Mail (wird überschrieben)\n";
  s += "protocols = imap pop3 lmtp sieve\n";
  s += "mail_location = maildir:~/Maildir\n";
  s += "mail_uid = vmail\nmail_gid = vmail\n";
  // Both limits are the same uid, so Dovecot accepts no other user for mail access.
  s += "first_valid_uid = " + uid + "\nlast_valid_uid = " + uid + "\n";
  s += "mail_plugins = $mail_plugins quota\n";
  s += "auth_mechanisms = plain login\n";
  // Both mechanisms above send the password readable, so logins without TLS are refused.
  s += "disable_plaintext_auth = yes\n";
  // The scheme is only the default for entries without a prefix; stored hashes name theirs, as in
  // "{SSHA512}". %u is the full address, so equal local parts in two domains remain separate
  // users.
  s += block("", "passdb",
             {"driver = passwd-file", std::string("args = scheme=SSHA512 username_format=%u ") + kDovecotUsers});
  s += block("", "userdb",
             {"driver = passwd-file", std::string("args = username_format=%u ") + kDovecotUsers,
              "default_fields = uid=vmail gid=vmail"});
  s += "ssl = required\n";
  // switchDovecotCert finds this line and the next by their exact beginnings. A change of spacing
  // or indentation here has to be made there as well.
  s += "ssl_cert = <" + cert + "\n";
  s += "ssl_key = <" + key + "\n";
  s += "ssl_min_protocol = " + minProtocol + "\n";
  s += "namespace inbox {\n  inbox = yes\n";
  for (const char* name : {"Drafts", "Junk", "Sent", "Trash"}) s += mailbox(name);
  s += "}\n";
  s += listener("lmtp", "/var/spool/postfix/private/dovecot-lmtp", "0600");
  s += listener("auth", "/var/spool/postfix/private/auth", "0660");
  // $mail_plugins stands for the global list set above, so quota stays active and sieve is added
  // to it.
  s += block("", "protocol lmtp", {"mail_plugins = $mail_plugins sieve", "postmaster_address = postmaster@" + host});
  s += block("", "protocol imap", {"mail_plugins = $mail_plugins imap_quota"});
  // sieve_before runs the spam script ahead of the user's own one.
  s += block("", "plugin",
             {"quota = maildir:Postfach", "quota_exceeded_message = Das Postfach ist voll.",
              "sieve = file:~/sieve;active=~/.dovecot.sieve", std::string("sieve_before = ") + kSpamSieve});
  return s;
}

std::optional<std::string> switchOffSystemAuth(std::string_view conf) {
  const std::string_view include = kAuthInclude;
  // Keeps searching after a partial hit: a line "!include auth-system.conf.ext.bak" matches the
  // text but not the line end, so the next occurrence is tried.
  for (size_t at = conf.find(include); at != std::string_view::npos; at = conf.find(include, at + 1)) {
    // The whole line, not the start of a longer name.
    const size_t end = at + include.size();
    // A match at the very end of the file counts too, as the last line may lack its line feed.
    if (end != conf.size() && conf[end] != '\n') continue;
    std::string out(conf.substr(0, at));
    out += kAuthSwitchedOff;
    out += conf.substr(end);
    return out;
  }
  return std::nullopt;
}

// fileinto cancels Sieve's implicit keep, so a marked mail lands in Junk and not in the inbox as
// well. :create makes the folder if needed and is the reason for requiring "mailbox".
std::string spamSieve() {
  return "require [\"fileinto\", \"mailbox\"];\n"
         "# verwaltet vom Panel – als Spam markierte Mails in den Ordner Junk\n"
         "if anyof (header :contains \"X-Spam\" \"Yes\", header :contains \"X-Spam-Flag\" \"YES\") {\n"
         "  fileinto :create \"Junk\";\n"
         "  stop;\n"
         "}\n";
}

// Postfix speaks the milter protocol to this worker; with self_scan it scans the mail itself and
// passes nothing on to another worker.
std::string rspamdProxyWorker() {
  return "# verwaltet vom Panel\n"
         "milter = yes;\n"
         "timeout = 120s;\n"
         "upstream \"local\" {\n"
         "  default = yes;\n"
         "  self_scan = yes;\n"
         "}\n";
}

// Mail from local addresses gets the headers too, while mail from logged-in users goes out without
// them.
std::string rspamdMilterHeaders() {
  return "# verwaltet vom Panel\n"
         "use = [\"x-spamd-bar\", \"x-spam-level\", \"x-spam-status\", \"authentication-results\"];\n"
         "extended_spam_headers = true;\n"
         "skip_local = false;\n"
         "skip_authenticated = true;\n";
}

// "|| true" makes the hook end with status 0 even if a reload fails, so certbot reports no hook
// error.
std::string mailDeployHook() {
  return "#!/bin/sh\n"
         "# verwaltet vom Panel\n"
         "systemctl reload postfix dovecot >/dev/null 2>&1 || true\n";
}

base::Error mailInstall(agent::Writer& log, const MailConfig& cfg) {
  const std::string& host = cfg.Hostname;
  // Validate lets an empty hostname pass, so it is refused here, before anything on the system
  // changes.
  if (host.empty()) return base::Error("bitte einen Mail-Hostnamen angeben, z. B. mail.example.de");
  const bool dry = paths::DryRun();
  // Answers the questions of the postfix package in advance; they have to be stored before the
  // installation reads them.
  const std::string selections = "postfix postfix/main_mailer_type select Internet Site\n"
                                 "postfix postfix/mailname string " + host + "\n";
  if (auto r = agent::RunInput(selections, "debconf-set-selections", {}); r.err) return r.err;
  if (auto r = agent::AptGet(log, {"update", "-q"}); r.err) return r.err;
  std::vector<std::string> install = {"install", "-y", "-q"};
  for (const auto& p : mailPackages(cfg.Antivirus)) install.push_back(p);
  if (auto r = agent::AptGet(log, install); r.err) return r.err;

  // The user has to exist before the chown below and before its uid goes into Dovecot's drop-in.
  if (base::Error e = ensureVmailUser(log)) return e;
  // Direct file system calls like this one are left out by hand in a dry run.
  if (!dry) (void)base::MkdirAll(kVmailRoot, 0750);
  (void)agent::Run(&log, {}, "chown", {"vmail:vmail", kVmailRoot});

  const auto [cert, key] = certPaths(host);
  // A protocol list the administrator made stricter stays as it is.
  auto tls = postconfNow({kPostfixOpportunisticTLS, kPostfixMandatoryTLS});
  if (tls.err) return tls.err;
  std::vector<std::string> settings = {"-e"};
  // All settings go into one postconf call, after the current TLS lists have been read; if they
  // cannot be read, the job stops before overwriting them.
  for (const auto& s : keepStricterTLS(postfixSettings(cert, key, cfg), tls.value)) settings.push_back(s);
  if (auto r = agent::Run(&log, {}, "postconf", settings); r.err) return r.err;
  // -M creates the service entries and -P sets parameters on existing ones, so this loop has to
  // come first.
  for (const auto& entry : masterServices()) {
    if (auto r = agent::Run(&log, {}, "postconf", {"-M", entry}); r.err) return r.err;
  }
  for (const auto& entry : masterParams()) {
    if (auto r = agent::Run(&log, {}, "postconf", {"-P", entry}); r.err) return r.err;
  }

  // Dovecot reads the drop-in last, so its floor is the one in force: a
  // stricter one found (set by hand, or kept by an earlier installation)
  // goes into it again. In test mode nothing is read and the floor is TLS 1.2.
  auto held = agent::Run(nullptr, {}, "doveconf", {"-h", "ssl_min_protocol"});
  // Read before the drop-in is rewritten below, because the value in force may come from that very
  // file. A failing doveconf counts as no value and does not stop the job.
  const std::string floor = dovecotMinProtocol(held.err ? "" : held.value);
  if (base::Error e = agent::WriteFile(kDovecotDropIn, dovecotDropIn(host, cert, key, vmailIDs().uid, floor), 0644)) {
    return e;
  }
  // With the include switched off, system users can no longer log in through it, and the drop-in's
  // passwd-file is what remains. A file without the active line is not written.
  if (auto auth = base::ReadFile(kDovecotAuth); !auth.err) {
    if (auto off = switchOffSystemAuth(auth.value)) writeOptional(kDovecotAuth, *off, 0644);
  }
  if (!dry) (void)base::MkdirAll(base::Dir(kSpamSieve), 0755);
  // Written before sievec runs, which compiles it now because the delivery user cannot store a
  // compiled script in this directory.
  writeOptional(kSpamSieve, spamSieve(), 0644);
  (void)agent::Run(&log, {}, "sievec", {kSpamSieve});

  const std::string rspamd = kRspamdLocal;
  writeOptional(rspamd + "/worker-proxy.inc", rspamdProxyWorker(), 0644);
  writeOptional(rspamd + "/milter_headers.conf", rspamdMilterHeaders(), 0644);
  // DKIM signing's options come with mailApply below, as on every later change.
  if (!dry) (void)base::MkdirAll(kDKIMDir, 0750);
  (void)agent::Run(&log, {}, "chown", {"_rspamd:_rspamd", kDKIMDir});
  // certbot runs only executable files from this directory, hence 0755.
  writeOptional(kMailDeployHook, mailDeployHook(), 0755);

  // Runs before the services start, so they come up with the complete configuration. Its warnings
  // go to the log and do not stop the job.
  auto applied = mailApply(log, cfg);
  if (applied.err) return applied.err;
  for (const auto& w : applied.value.Warnings) log.write("Hinweis: " + w + "\n");
  for (const char* unit : {"postfix", "dovecot", "rspamd", "redis-server"}) {
    // "enable --now" starts a stopped unit but leaves a running one alone; the restart after it
    // makes that one read the new files too.
    if (auto r = agent::Run(&log, {}, "systemctl", {"enable", "--now", unit}); r.err) return r.err;
    (void)agent::Run(&log, {}, "systemctl", {"restart", unit});
  }
  if (cfg.Antivirus) (void)agent::Run(&log, {}, "systemctl", {"enable", "--now", "clamav-freshclam", "clamav-daemon"});
  // Reached only when the four services could be enabled, so an earlier failure opens no port.
  openFirewall(log, mailPorts());
  log.write("E-Mail-Server läuft. Als Nächstes: Zertifikat für " + host +
            " holen und E-Mail für Domains einschalten.\n");
  return {};
}

void registerMailInstallAction() {
  agent::Register("mail.install", [](const base::json::Raw& params) -> base::Result<base::json::Raw> {
    MailConfig cfg;
    if (base::Error e = agent::Decode(params, cfg)) return e;
    // Checked before the job starts, so the caller gets the refusal as the direct answer and no
    // job is created.
    if (base::Error e = cfg.Validate()) return e;
    const std::string id = agent::StartJob("mail.install", "E-Mail-Server installieren",
                                           [cfg](agent::Writer& log) -> base::Result<base::json::Raw> {
                                             if (base::Error e = mailInstall(log, cfg)) return e;
                                             return agent::NoResult();
                                           });
    return agent::JobReply(id);
  });
}

}  // namespace hostagent
