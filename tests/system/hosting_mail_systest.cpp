// The mail configuration on Debian's real Postfix and Dovecot, which the
// suite starts on loopback in instance folders of its own: the settings and
// tables the agent renders pass the servers' own checks, mail sent over SMTP
// lands in the mailbox and is read over IMAP with its password, an alias and
// a catch-all deliver while the mailboxes keep their own mail, a forward
// reaches its target, and a locked mailbox is refused while the sender is
// still connected. With rspamd and Redis (started in the suite's private
// network, since rspamd's defaults fetch remote maps) a mail of a domain
// with a DKIM key arrives signed by that key; a deferred mail is listed in
// the queue, released by a flush or deleted; the status reads the mail
// host's certificate; the webmail site passes nginx's own test. The
// machine's own Postfix and Dovecot configuration is never used; what the
// agent writes below /etc and /var goes again.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "base/json.h"
#include "base/text.h"
#include "base/times.h"
#include "hosting/hostagent/certs/cert_paths.h"
#include "hosting/hostagent/init.h"
#include "hosting/hostagent/mail/mail_apply.h"
#include "hosting/hostagent/mail/mail_dkim.h"
#include "hosting/hostagent/mail/mail_install.h"
#include "hosting/hostagent/mail/mail_queue.h"
#include "hosting/hostagent/mail/mail_render.h"
#include "hosting/hostagent/mail/mail_status.h"
#include "hosting/hostagent/mail/mail_tls_floor.h"
#include "hosting/hostagent/mail/mail_usage.h"
#include "hosting/hostagent/mail/webmail.h"
#include "hosting/hostagent/mail/webmail_check.h"
#include "hosting/hostagent/net/download.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/mail/mail_dns.h"
#include "hosting/hostweb/mail/mail_password.h"
#include "hosting/hostweb/mail/mail_refresh.h"
#include "hosting/hostweb/mail/mail_state.h"
#include "store/store.h"
#include "support/agent_process.h"
#include "support/machine.h"
#include "support/mail_client.h"
#include "support/scripted_agent.h"
#include "support/smtp_sink.h"
#include "support/stack.h"
#include "support/testenv.h"
#include "support/text_writer.h"
#include "web/server.h"

namespace {

using hostagent::MailAlias;
using hostagent::MailBox;
using hostagent::MailConfig;

using Log = testenv::TextWriter;

MailBox box(const std::string& address) {
  MailBox b;
  b.Address = address;
  b.Hash = hostweb::HashMailPassword("Passwort-" + address);
  return b;
}

// Mailboxes of two domains: a plain one, one forwarding with a copy kept,
// one forwarding only, a locked one, the catch-all's target and the forward
// target; an alias to two mailboxes; a catch-all for example.test. A third
// domain with an auto-reply and a forward to the outside.
MailConfig suiteConfig() {
  MailConfig c;
  c.Hostname = "mail.example.test";
  c.Domains = {"example.test", "other.test"};
  MailBox anna = box("anna@example.test");
  anna.QuotaMB = 100;
  MailBox carl = box("carl@example.test");
  carl.Forward = {"dora@other.test"};
  carl.KeepCopy = true;
  MailBox emil = box("emil@example.test");
  emil.Forward = {"dora@other.test"};
  MailBox locked = box("gesperrt@example.test");
  locked.Disabled = true;
  // A domain below a registrable one: its mail is signed with its own key.
  MailBox post = box("post@kundenpost.example.com");
  post.Reply.On = true;
  post.Reply.Subject = "Abwesend";
  post.Reply.Text = "Bis Montag nicht im Büro.";
  MailBox weiter = box("weiter@kundenpost.example.com");
  weiter.Forward = {"extern@empfaenger.test"};
  c.Domains.push_back("kundenpost.example.com");
  c.Boxes = {anna, carl, emil, locked, box("sammel@example.test"), box("dora@other.test"), post, weiter};
  c.Aliases = {MailAlias{"info@example.test", {"anna@example.test", "dora@other.test"}}};
  c.CatchAll = {{"example.test", "sammel@example.test"}};
  c.SpamLevel = "medium";
  c.MaxSizeMB = 10;
  return c;
}

std::string password(const std::string& address) { return "Passwort-" + address; }

// Whether the parts appear in the text in this order.
bool inOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

// The TLS lines of the agent's own Dovecot drop-in.
std::string tlsLines(const std::string& cert, const std::string& key) {
  std::string out;
  for (const auto& line : base::Split(hostagent::dovecotDropIn("mail.example.test", cert, key, 5000), "\n")) {
    if (line.rfind("ssl", 0) == 0) out += line + "\n";
  }
  return out;
}

// The Dovecot instance: the passwd-file the agent writes, the mail store,
// the TLS settings of the agent's drop-in, the two sockets Postfix uses,
// inside the Postfix instance's queue, and Sieve, whose auto-replies go
// out through the instance's sendmail.
std::string dovecotConf(const std::string& dir, const std::string& cert, const std::string& key) {
  const std::string spool = dir + "/spool";
  return "base_dir = " + dir + "/dovecot-run\n"
         "state_dir = " + dir + "/dovecot-state\n"
         "log_path = " + dir + "/dovecot.log\n"
         "listen = 127.0.0.1\n"
         "protocols = imap lmtp\n"
         "mail_location = maildir:~/Maildir\n"
         "mail_uid = vmail\nmail_gid = vmail\n"
         "first_valid_uid = 5000\nlast_valid_uid = 5000\n"
         "mail_plugins = $mail_plugins quota\n"
         "auth_mechanisms = plain login\n"
         "disable_plaintext_auth = yes\n"
         "passdb {\n  driver = passwd-file\n  args = scheme=SSHA512 username_format=%u " +
         std::string(hostagent::kDovecotUsers) +
         "\n}\n"
         "userdb {\n  driver = passwd-file\n  args = username_format=%u " +
         hostagent::kDovecotUsers +
         "\n  default_fields = uid=vmail gid=vmail\n}\n" +
         tlsLines(cert, key) +
         "sendmail_path = /usr/sbin/sendmail -C " + dir + "/postfix\n"
         "service lmtp {\n  unix_listener " + spool + "/private/dovecot-lmtp {\n    mode = 0600\n"
         "    user = postfix\n    group = postfix\n  }\n}\n"
         "service auth {\n  unix_listener " + spool + "/private/auth {\n    mode = 0660\n"
         "    user = postfix\n    group = postfix\n  }\n}\n"
         "protocol lmtp {\n  mail_plugins = $mail_plugins sieve\n}\n"
         "protocol imap {\n  mail_plugins = $mail_plugins imap_quota\n}\n"
         "plugin {\n  quota = maildir:Postfach\n  sieve = file:~/sieve;active=~/.dovecot.sieve\n}\n";
}

struct MailStack {
  systest::Snapshot snap;
  testenv::TempDir dir;
  systest::SmtpSink next;  // where Postfix relays what leaves the server
  systest::Server postfix{SIGTERM}, dovecot{SIGTERM}, redis{SIGTERM}, rspamd{SIGTERM};
  std::string rspamdMissing;  // why rspamd does not run, when it does not
  std::string postfixConf() const { return dir.sub("postfix"); }
  std::string dovecotConf() const { return dir.sub("dovecot.conf"); }
};

MailStack* stack = nullptr;
std::string skipReason;
const char* const kEnv[] = {"PANEL_ETC", "MAIL_CONFIG", "FAKE_SYSTEMCTL_RELOAD_postfix",
                            "FAKE_SYSTEMCTL_RELOAD_dovecot"};
std::string oldPath;

systest::Ran postconf(const MailStack& s, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", s.postfixConf()});
  return systest::RunTool("postconf", args);
}

// Redis and rspamd with the installation's drop-ins (milter, headers, DKIM
// signing) and the options mailApply wrote; their run, state and log
// folders are the suite's own. Hyperscan is off: compiling its caches on
// every run would take minutes. The failure as a text.
std::string startRspamd(MailStack& s) {
  for (const char* tool : {"rspamd", "rspamadm", "redis-server"}) {
    if (base::LookPath(tool).empty()) return std::string("missing ") + tool;
  }
  for (int port : {6379, 11332, 11333, 11334}) {
    if (systest::PortBusy(port)) return "port " + std::to_string(port) + " is already in use";
  }
  const std::string local = hostagent::kRspamdLocal;
  const std::pair<std::string, std::string> files[] = {
      {local + "/worker-proxy.inc", hostagent::rspamdProxyWorker()},
      {local + "/milter_headers.conf", hostagent::rspamdMilterHeaders()},
      {local + "/dkim_signing.conf", hostagent::rspamdDKIMSigning()},
      {local + "/options.inc", "disable_hyperscan = true;\n"},
  };
  for (const auto& [path, text] : files) {
    if (base::Error e = agent::WriteFile(path, text, 0644)) return e.text();
  }
  ::mkdir(hostagent::kDKIMDir, 0750);
  (void)systest::RunTool("chown", {"_rspamd:_rspamd", hostagent::kDKIMDir});
  for (const char* d : {"rspamd-run", "rspamd-db", "rspamd-log", "redis"}) {
    ::mkdir(s.dir.sub(d).c_str(), 0755);
    (void)systest::RunTool("chown", {"_rspamd:_rspamd", s.dir.sub(d)});
  }
  if (base::Error e = s.redis.start("redis-server",
                                    {"--port", "6379", "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                                     "--daemonize", "no", "--dir", s.dir.sub("redis"), "--pidfile",
                                     s.dir.sub("redis.pid")},
                                    s.dir.sub("redis.pid"))) {
    return e.text();
  }
  // In the foreground rspamd writes no pid file: its proxy's port tells.
  if (base::Error e = s.rspamd.start("rspamd",
                                     {"-f", "-u", "_rspamd", "-g", "_rspamd", "-c", "/etc/rspamd/rspamd.conf", "--var",
                                      "RUNDIR=" + s.dir.sub("rspamd-run"), "--var", "DBDIR=" + s.dir.sub("rspamd-db"),
                                      "--var", "LOGDIR=" + s.dir.sub("rspamd-log")},
                                     "")) {
    return e.text() + "\n" + testenv::ReadText(s.dir.sub("rspamd-log/rspamd.log"));
  }
  if (!systest::WaitFor([&] { return systest::PortBusy(11332) || !s.rspamd.alive(); }, std::chrono::seconds(180)) ||
      !s.rspamd.alive()) {
    return "rspamd does not listen on 11332\n" + testenv::ReadText(s.dir.sub("rspamd-log/rspamd.log"));
  }
  return "";
}

// Everything up to the running servers; the failure as a text.
std::string setUp(MailStack& s) {
  systest::KeepUserDatabase(s.snap);
  s.snap.keepTree(hostagent::kPostfixTableDir);
  s.snap.keep(hostagent::kDovecotUsers);
  s.snap.keepTree("/etc/rspamd");
  for (const char* f : {"actions.conf", "greylist.conf", "antivirus.conf", "redis.conf"}) {
    s.snap.keep(std::string(hostagent::kRspamdLocal) + "/" + f);
  }
  for (const char* f : {"worker-proxy.inc", "milter_headers.conf", "dkim_signing.conf", "options.inc"}) {
    s.snap.keep(std::string(hostagent::kRspamdLocal) + "/" + f);
  }
  s.snap.keepTree("/var/lib/rspamd");  // the DKIM keys and rspamadm's caches
  s.snap.keepTree(hostagent::kVmailRoot);
  s.snap.keep("/etc/postfix/main.cf");  // in case MAIL_CONFIG were not honoured

  if (!s.next.port()) return "the relay's receiver does not listen";
  if (!base::FileExists("/usr/lib/dovecot/modules/lib90_sieve_plugin.so")) return "missing dovecot-sieve";
  const auto vmail = systest::UserID("vmail");
  if (vmail && *vmail != 5000) return "user vmail exists with another uid";
  if (!vmail) {
    const systest::Ran made = systest::RunTool(
        "useradd", {"--system", "--uid", "5000", "--user-group", "--home-dir", "/var/vmail", "--shell",
                    "/usr/sbin/nologin", "vmail"});
    if (made.status != 0) return "useradd vmail: " + made.output;
  }
  ::mkdir(hostagent::kVmailRoot, 0750);
  (void)systest::RunTool("chown", {"vmail:vmail", hostagent::kVmailRoot});

  // The panel's own certificate pair: there is no Let's Encrypt one for the host.
  ::setenv("PANEL_ETC", s.dir.sub("etc").c_str(), 1);
  if (base::Error e = systest::SelfSignedCert(s.dir.sub("etc/tls"), "mail.example.test", "cert.pem", "key.pem")) {
    return e.text();
  }
  const MailConfig cfg = suiteConfig();
  const auto [cert, key] = hostagent::certPaths(cfg.Hostname);

  // The Postfix instance: Debian's files, its own queue, loopback only, no
  // chroot (the instance's queue holds none of the files a chroot needs).
  for (const char* d : {"postfix", "spool", "data"}) ::mkdir(s.dir.sub(d).c_str(), 0755);
  (void)systest::RunTool("chown", {"postfix", s.dir.sub("data")});
  for (const char* f : {"main.cf", "master.cf"}) {
    std::ofstream(s.dir.sub(std::string("postfix/") + f)) << testenv::ReadText(std::string("/etc/postfix/") + f);
  }
  std::vector<std::string> settings = {"-e",
                                       "queue_directory=" + s.dir.sub("spool"),
                                       "data_directory=" + s.dir.sub("data"),
                                       "inet_interfaces=127.0.0.1",
                                       "inet_protocols=ipv4",
                                       "maillog_file_prefixes=" + s.dir.path(),
                                       "maillog_file=" + s.dir.sub("maillog"),
                                       "alias_maps=",
                                       "alias_database=",
                                       "relayhost=[127.0.0.1]:" + std::to_string(s.next.port())};
  for (const auto& setting : hostagent::postfixSettings(cert, key, cfg)) settings.push_back(setting);
  if (auto r = postconf(s, settings); r.status != 0) return "postconf -e: " + r.output;
  for (const auto& entry : hostagent::masterServices()) {
    if (auto r = postconf(s, {"-M", entry}); r.status != 0) return "postconf -M: " + r.output;
  }
  for (const auto& entry : hostagent::masterParams()) {
    if (auto r = postconf(s, {"-P", entry}); r.status != 0) return "postconf -P: " + r.output;
  }
  if (auto r = postconf(s, {"-F", "*/*/chroot=n"}); r.status != 0) return "postconf -F: " + r.output;
  // Dovecot sends an auto-reply through the instance's sendmail as vmail,
  // and Postfix lets a user other than root name only a configuration that
  // the machine's own main.cf lists (that file is kept).
  if (auto r = systest::RunTool("postconf", {"-c", "/etc/postfix", "-e", "alternate_config_directories=" + s.postfixConf()});
      r.status != 0) {
    return "postconf alternate_config_directories: " + r.output;
  }
  testenv::WriteText(s.dovecotConf(), dovecotConf(s.dir.path(), cert, key));

  // The agent's own step, its commands aimed at the instance: postmap and
  // postconf read MAIL_CONFIG, systemctl is the suite's stand-in.
  ::setenv("MAIL_CONFIG", s.postfixConf().c_str(), 1);
  ::setenv("FAKE_SYSTEMCTL_RELOAD_postfix", s.dir.sub("postfix.pid").c_str(), 1);
  ::setenv("FAKE_SYSTEMCTL_RELOAD_dovecot", s.dir.sub("dovecot-run/master.pid").c_str(), 1);
  ::setenv("PATH", (testenv::SourceDir() + "/tests/fakes:" + oldPath).c_str(), 1);
  Log log;
  if (base::Error e = hostagent::mailApply(log, cfg).err) return "mailApply: " + e.text() + "\n" + log.text;

  if (auto r = systest::RunTool("postfix", {"-c", s.postfixConf(), "check"}); r.status != 0) {
    return "postfix check: " + r.output;
  }
  if (base::Error e = s.postfix.start("/usr/lib/postfix/sbin/master", {"-c", s.postfixConf(), "-d"},
                                      s.dir.sub("spool/pid/master.pid"))) {
    return e.text() + "\n" + testenv::ReadText(s.dir.sub("maillog"));
  }
  // Postfix pads the number in its own pid file; the stand-in wants it bare.
  testenv::WriteText(s.dir.sub("postfix.pid"), std::to_string(s.postfix.pid()) + "\n");
  if (base::Error e = s.dovecot.start("dovecot", {"-F", "-c", s.dovecotConf()}, s.dir.sub("dovecot-run/master.pid"))) {
    return e.text() + "\n" + testenv::ReadText(s.dir.sub("dovecot.log"));
  }
  if (!systest::WaitFor([] { return systest::PortBusy(25) && systest::PortBusy(143); })) {
    return "Postfix or Dovecot does not listen";
  }
  // Without rspamd Postfix accepts mail all the same (milter_default_action):
  // only the tests that need it skip.
  s.rspamdMissing = startRspamd(s);
  return "";
}

class MailSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skipReason = systest::Unmet({.asRoot = "starts Postfix and Dovecot",
                                 .tools = {"postconf", "postmap", "postfix", "dovecot", "doveconf", "openssl", "useradd"},
                                 .ports = {25, 143, 465, 587, 993}});
    if (!skipReason.empty()) return;
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
    hostagent::Init();
    auto s = std::make_unique<MailStack>();
    skipReason = setUp(*s);
    if (skipReason.empty()) {
      stack = s.release();
    } else {
      restoreEnv();
    }
  }

  static void TearDownTestSuite() {
    delete stack;  // servers first, then their folders, then the machine's files
    stack = nullptr;
    restoreEnv();
  }

  static void restoreEnv() {
    for (const char* name : kEnv) ::unsetenv(name);
    if (!oldPath.empty()) ::setenv("PATH", oldPath.c_str(), 1);
  }

  void SetUp() override {
    if (!stack) GTEST_SKIP() << skipReason;
  }

  // Waits until the inbox holds a message with the subject.
  static bool arrives(const std::string& address, const std::string& subject) {
    return systest::WaitFor(
        [&] {
          auto got = systest::ImapSubjects(address, password(address));
          return got && got->find("Subject: " + subject + "\n") != std::string::npos;
        },
        std::chrono::seconds(20));
  }
  static std::string inbox(const std::string& address) {
    return systest::ImapSubjects(address, password(address)).value_or("(Anmeldung abgelehnt)");
  }
};

TEST_F(MailSystem, RenderedConfigurationPassesTheServersOwnChecks) {
  const systest::Ran check = systest::RunTool("postfix", {"-c", stack->postfixConf(), "check"});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output.find("fatal"), std::string::npos) << check.output;
  const systest::Ran dove = systest::RunTool("doveconf", {"-c", stack->dovecotConf(), "-n"});
  EXPECT_EQ(dove.status, 0) << dove.output;
  // The size limit went into the instance, as the agent set it.
  EXPECT_EQ(base::TrimSpace(postconf(*stack, {"-h", "message_size_limit"}).output), "10485760");
  EXPECT_EQ(base::TrimSpace(postconf(*stack, {"-h", "virtual_alias_maps"}).output),
            "hash:/etc/postfix/kovra/aliases");
  auto users = systest::OwnerOf(hostagent::kDovecotUsers);
  ASSERT_TRUE(users);
  EXPECT_EQ(users->group, "dovecot");
  EXPECT_EQ(users->mode, 0640u);
}

TEST_F(MailSystem, MailToAMailboxIsReadOverIMAPWithItsPassword) {
  ASSERT_EQ(systest::SmtpSend("absender@sender.test", "anna@example.test", "an-anna"), "");
  EXPECT_TRUE(arrives("anna@example.test", "an-anna")) << inbox("anna@example.test");
  EXPECT_EQ(inbox("sammel@example.test").find("an-anna"), std::string::npos) << "not taken by the catch-all";
  EXPECT_FALSE(systest::ImapSubjects("anna@example.test", "falsches-Passwort"));
}

TEST_F(MailSystem, AliasAndCatchAllDeliverWhileMailboxesKeepTheirMail) {
  ASSERT_EQ(systest::SmtpSend("absender@sender.test", "info@example.test", "an-info"), "");
  ASSERT_EQ(systest::SmtpSend("absender@sender.test", "irgendwer@example.test", "an-irgendwen"), "");
  ASSERT_EQ(systest::SmtpSend("absender@sender.test", "sammel@example.test", "an-sammel"), "");
  EXPECT_TRUE(arrives("anna@example.test", "an-info"));
  EXPECT_TRUE(arrives("dora@other.test", "an-info"));
  EXPECT_TRUE(arrives("sammel@example.test", "an-irgendwen"));
  EXPECT_TRUE(arrives("sammel@example.test", "an-sammel"));
  const std::string sammel = inbox("sammel@example.test");
  EXPECT_EQ(sammel.find("an-info"), std::string::npos) << sammel;
  // No catch-all for other.test: unknown addresses there are refused.
  EXPECT_NE(systest::SmtpSend("absender@sender.test", "irgendwer@other.test", "nirgends"), "");
}

TEST_F(MailSystem, ForwardsReachTheirTargetWithOrWithoutACopy) {
  ASSERT_EQ(systest::SmtpSend("absender@sender.test", "carl@example.test", "an-carl"), "");
  ASSERT_EQ(systest::SmtpSend("absender@sender.test", "emil@example.test", "an-emil"), "");
  EXPECT_TRUE(arrives("dora@other.test", "an-carl"));
  EXPECT_TRUE(arrives("dora@other.test", "an-emil"));
  EXPECT_TRUE(arrives("carl@example.test", "an-carl")) << "the copy is kept";
  const std::string emil = inbox("emil@example.test");
  EXPECT_EQ(emil.find("an-emil"), std::string::npos) << emil;
  for (const char* who : {"carl@example.test", "emil@example.test"}) {
    EXPECT_EQ(inbox("sammel@example.test").find(std::string("an-") + std::string(who).substr(0, 4)),
              std::string::npos)
        << who;
  }
}

TEST_F(MailSystem, LockedMailboxIsRefusedWhileTheSenderIsConnected) {
  // From loopback, which Postfix counts among its own networks: refused all the same.
  const std::string refused = systest::SmtpSend("absender@sender.test", "gesperrt@example.test", "an-gesperrt");
  EXPECT_EQ(refused.rfind("550 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("Postfach gesperrt"), std::string::npos) << refused;
  EXPECT_FALSE(systest::ImapSubjects("gesperrt@example.test", password("gesperrt@example.test")));
  EXPECT_EQ(inbox("sammel@example.test").find("an-gesperrt"), std::string::npos);
}

// A saved change reaches the running servers: the agent rewrites the tables
// and users, and reloads both.
TEST_F(MailSystem, LockingAMailboxLaterTakesEffect) {
  ASSERT_EQ(systest::SmtpSend("absender@sender.test", "sammel@example.test", "vor-der-sperre"), "");
  ASSERT_TRUE(arrives("sammel@example.test", "vor-der-sperre"));
  MailConfig cfg = suiteConfig();
  for (auto& b : cfg.Boxes) {
    if (b.Address == "sammel@example.test") b.Disabled = true;
  }
  Log log;
  const auto applied = hostagent::mailApply(log, cfg);
  ASSERT_FALSE(applied.err) << log.text;
  EXPECT_TRUE(applied.value.Warnings.empty()) << base::Join(applied.value.Warnings, "\n");
  EXPECT_NE(log.text.find("$ systemctl reload postfix"), std::string::npos) << log.text;
  EXPECT_TRUE(systest::WaitFor(
      [] { return systest::SmtpSend("absender@sender.test", "sammel@example.test", "nach-der-sperre").rfind("550 ", 0) == 0; },
      std::chrono::seconds(20)));
  EXPECT_TRUE(systest::WaitFor(
      [] { return !systest::ImapSubjects("sammel@example.test", password("sammel@example.test")); },
      std::chrono::seconds(20)));
  Log back;
  EXPECT_FALSE(hostagent::mailApply(back, suiteConfig()).err) << back.text;
}

// The agent's reply to an action, or its error as a test failure.
std::string act(const std::string& action, const std::string& params) {
  const agent::Handler* h = agent::Lookup(action);
  if (!h) return "nicht registriert: " + action;
  auto r = agent::safeCall(*h, base::json::Raw(params));
  return r.err ? "Fehler: " + r.err.text() : r.value.text;
}

TEST_F(MailSystem, DKIMKeySignsTheMailOfItsDomain) {
  if (!stack->rspamdMissing.empty()) GTEST_SKIP() << stack->rspamdMissing;
  const std::string reply = act("mail.dkim", R"({"domain": "example.test"})");
  struct Reply {
    std::string Selector, Value;
    static constexpr auto jsonFields() {
      return std::tuple{base::json::field("selector", &Reply::Selector), base::json::field("value", &Reply::Value)};
    }
  } got;
  ASSERT_FALSE(base::json::Unmarshal(reply, got)) << reply;
  EXPECT_EQ(got.Selector, "mail");
  // The published value is the public half of the key rspamd signs with.
  const std::string key = hostagent::dkimKeyPath("example.test");
  const systest::Ran pub = systest::RunTool("openssl", {"rsa", "-in", key, "-pubout"});
  ASSERT_EQ(pub.status, 0) << pub.output;
  std::string b64;
  for (const auto& line : base::Split(pub.output, "\n")) {
    if (!line.empty() && line.find("-----") == std::string::npos && line.find("writing") == std::string::npos) b64 += line;
  }
  EXPECT_EQ(got.Value, "v=DKIM1; k=rsa; p=" + b64);
  for (const std::string& f : {key, key + ".txt"}) {
    auto owner = systest::OwnerOf(f);
    ASSERT_TRUE(owner) << f;
    EXPECT_EQ(owner->user, "_rspamd") << f;
    EXPECT_EQ(owner->mode, 0640u) << f;
  }
  EXPECT_EQ(act("mail.dkim", R"({"domain": "example.test"})"), reply) << "the key is kept";

  ASSERT_EQ(systest::SmtpSend("absender@example.test", "anna@example.test", "signiert"), "");
  ASSERT_TRUE(arrives("anna@example.test", "signiert")) << inbox("anna@example.test");
  const std::string headers = systest::ImapHeaders("anna@example.test", password("anna@example.test")).value_or("");
  const size_t sig = headers.find("DKIM-Signature:");
  ASSERT_NE(sig, std::string::npos) << headers << testenv::ReadText(stack->dir.sub("rspamd-log/rspamd.log"));
  const std::string signature = headers.substr(sig, 400);
  EXPECT_NE(signature.find("d=example.test;"), std::string::npos) << signature;
  EXPECT_NE(signature.find("s=mail;"), std::string::npos) << signature;
}

// A message submitted on 587 as a mail program sends it: curl with
// STARTTLS and the mailbox's login (on standard input, with curl's other
// settings). "" when it was taken, else what curl said.
std::string submit(const std::string& from, const std::string& to, const std::string& subject) {
  testenv::TempDir dir;
  testenv::WriteText(dir.sub("message"), "From: <" + from + ">\r\nTo: <" + to + ">\r\nSubject: " + subject +
                                             "\r\n\r\nNachricht " + subject + "\r\n");
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.input = "user = \"" + from + ":" + password(from) + "\"\n";
  const base::ProcessResult r = base::RunProcess(
      "curl", {"-sS", "--url", "smtp://127.0.0.1:587/client.test", "--ssl-reqd", "--insecure", "--mail-from", from,
               "--mail-rcpt", to, "--upload-file", dir.sub("message"), "--config", "-"},
      opts);
  return r.failure.empty() ? "" : r.failure + ": " + r.output;
}

// dkimpy's verdict on a message's signature, the key taken from the one
// record given instead of from DNS; "" when it holds.
std::string dkimVerdict(const std::string& message, const hostweb::MailDNSRecord& record) {
  testenv::TempDir dir;
  testenv::WriteText(dir.sub("message.eml"), message);
  const systest::Ran r = systest::RunTool(
      "/usr/bin/python3", {testenv::SourceDir() + "/tests/system/support/dkim_verify.py", dir.sub("message.eml"), record.Name,
                  record.Value});
  return r.status == 0 ? "" : r.output + "\n" + message.substr(0, 2000);
}

// Outgoing mail of a domain below a registrable one: submitted with a
// login, forwarded by a mailbox and an auto-reply each leave signed with
// the domain's own key, and the signature holds against the DKIM record
// the panel proposes for the domain.
TEST_F(MailSystem, OutgoingMailOfASubdomainIsSignedWithTheKeyItsRecordPublishes) {
  if (!stack->rspamdMissing.empty()) GTEST_SKIP() << stack->rspamdMissing;
  const std::string domain = "kundenpost.example.com";
  struct Reply {
    std::string Value;
    static constexpr auto jsonFields() { return std::tuple{base::json::field("value", &Reply::Value)}; }
  } dkim;
  const std::string reply = act("mail.dkim", R"({"domain": ")" + domain + R"("})");
  ASSERT_FALSE(base::json::Unmarshal(reply, dkim)) << reply;
  std::optional<hostweb::MailDNSRecord> record;
  for (const auto& r : hostweb::mailDNSRecords(domain, "mail.example.test", dkim.Value)) {
    if (r.Type == "TXT" && r.Value.rfind("v=DKIM1;", 0) == 0) record = r;
  }
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Name, "mail._domainkey." + domain);

  const std::string post = "post@" + domain;
  ASSERT_EQ(submit(post, "extern@empfaenger.test", "eingereicht"), "");
  // From the server itself (a web application's mail) to a mailbox that forwards it.
  ASSERT_EQ(systest::SmtpSend(post, "weiter@" + domain, "weitergeleitet"), "");
  ASSERT_EQ(systest::SmtpSend("absender@sender.test", post, "an-post"), "");
  const struct {
    const char* what;
    std::string text;  // what only that message holds
  } outgoing[] = {
      {"submitted", "Subject: eingereicht\r\n"},
      {"forwarded", "Subject: weitergeleitet\r\n"},
      {"auto-reply", "Subject: Abwesend\r\n"},
  };
  for (const auto& o : outgoing) {
    std::optional<systest::SmtpSink::Message> sent;
    ASSERT_TRUE(systest::WaitFor([&] { return (sent = stack->next.find(o.text)).has_value(); },
                                 std::chrono::seconds(60)))
        << o.what << "\n" << testenv::ReadText(stack->dir.sub("maillog"));
    EXPECT_EQ(dkimVerdict(sent->data, *record), "") << o.what;
  }
  // The auto-reply went to the sender, from the mailbox, without a return path.
  auto autoReply = stack->next.find("Subject: Abwesend\r\n");
  ASSERT_TRUE(autoReply);
  EXPECT_EQ(autoReply->rcpts, std::vector<std::string>{"absender@sender.test"});
  EXPECT_EQ(autoReply->from, "");
}

// A client that asks for an old TLS version is refused wherever TLS is
// offered (STARTTLS on 25 and 587, at once on 465 and 993); TLS 1.2 is
// taken on each. openssl's client is allowed everything, so that only the
// server can refuse: against a server that speaks just TLS 1.1 it gets
// through.
TEST_F(MailSystem, TLSBelowVersion12IsRefusedOnEveryMailPort) {
  auto handshake = [](int port, const char* version, const char* starttls) {
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), version,
                                     "-cipher", "DEFAULT@SECLEVEL=0", "-brief"};
    if (*starttls) args.insert(args.end(), {"-starttls", starttls});
    return systest::RunTool("openssl", args);
  };
  const int oldPort = testenv::FreePort();
  systest::Server old{SIGTERM};
  ASSERT_FALSE(old.start("openssl",
                         {"s_server", "-accept", "127.0.0.1:" + std::to_string(oldPort), "-tls1_1", "-cipher",
                          "DEFAULT@SECLEVEL=0", "-cert", stack->dir.sub("etc/tls/cert.pem"), "-key",
                          stack->dir.sub("etc/tls/key.pem"), "-quiet"},
                         ""));
  ASSERT_TRUE(systest::WaitFor([&] { return systest::PortBusy(oldPort) || !old.alive(); }));
  const systest::Ran control = handshake(oldPort, "-tls1_1", "");
  ASSERT_NE(control.output.find("Protocol version: TLSv1.1"), std::string::npos) << control.output;

  const struct {
    int port;
    const char* starttls;
  } ports[] = {{25, "smtp"}, {587, "smtp"}, {465, ""}, {993, ""}};
  for (const auto& p : ports) {
    const systest::Ran refused = handshake(p.port, "-tls1_1", p.starttls);
    EXPECT_NE(refused.status, 0) << p.port << "\n" << refused.output;
    EXPECT_EQ(refused.output.find("Protocol version: TLSv1.1"), std::string::npos) << p.port << "\n" << refused.output;
    const systest::Ran taken = handshake(p.port, "-tls1_2", p.starttls);
    EXPECT_NE(taken.output.find("Protocol version: TLSv1.2"), std::string::npos) << p.port << "\n" << taken.output;
  }
}

// A server whose mail an earlier version installed lacks the TLS floor
// where TLS is mandatory and the signing option that keeps each domain to
// its own key; its next saved change (mail.apply) brings both, and leaves
// the administrator's own main.cf settings as they were. Postfix takes the
// floor with its reload: TLS 1.1 is refused on 587 and 465.
TEST_F(MailSystem, NextChangeBringsWhatAnEarlierInstallationLacked) {
  const std::string signing = std::string(hostagent::kRspamdLocal) + "/dkim_signing.conf";
  std::string earlier = hostagent::rspamdDKIMSigning();
  const std::string esld = "use_esld = false;\n";
  ASSERT_NE(earlier.find(esld), std::string::npos);
  earlier.erase(earlier.find(esld), esld.size());
  testenv::WriteText(signing, earlier);
  const std::string banner = "$myhostname ESMTP eigener Gruss";
  ASSERT_EQ(postconf(*stack, {"-X", "smtpd_tls_mandatory_protocols"}).status, 0);
  ASSERT_EQ(postconf(*stack, {"-e", "smtpd_banner=" + banner}).status, 0);
  // Whatever happens here, the tests after this one find the suite's set-up.
  struct Restore {
    std::string signing;
    ~Restore() {
      (void)postconf(*stack, {"-X", "smtpd_banner"});
      (void)postconf(*stack, {"-e", hostagent::postfixMandatoryTLS()});
      (void)::kill(stack->postfix.pid(), SIGHUP);
      testenv::WriteText(signing, hostagent::rspamdDKIMSigning());
    }
  } restore{signing};
  ASSERT_EQ(base::TrimSpace(postconf(*stack, {"-n", "smtpd_tls_mandatory_protocols"}).output), "");
  // A TLS 1.1 handshake on the submission ports and whether it got through.
  const std::pair<int, const char*> submission[] = {{587, "smtp"}, {465, ""}};
  auto oldTLS = [](int port, const char* starttls, systest::Ran& out) {
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_1",
                                     "-cipher", "DEFAULT@SECLEVEL=0", "-brief"};
    if (*starttls) args.insert(args.end(), {"-starttls", starttls});
    out = systest::RunTool("openssl", args);
    return out.status == 0 && out.output.find("Protocol version: TLSv1.1") != std::string::npos;
  };
  ASSERT_EQ(::kill(stack->postfix.pid(), SIGHUP), 0);
  for (const auto& [port, starttls] : submission) {
    systest::Ran taken;
    EXPECT_TRUE(systest::WaitFor([&] { return oldTLS(port, starttls, taken); }, std::chrono::seconds(60)))
        << "without the floor Postfix takes TLS 1.1 on " << port << "\n" << taken.output;
  }

  // The reply names both, the setting with the value it had (Postfix's default).
  hostagent::MailApplyReply reply;
  const std::string replied = act("mail.apply", base::json::Marshal(suiteConfig()));
  ASSERT_FALSE(base::json::Unmarshal(replied, reply)) << replied;
  EXPECT_TRUE(reply.Warnings.empty()) << replied;
  // (The users file is new too: every suiteConfig() salts its hashes anew.)
  for (const std::string& change : {std::string("smtpd_tls_mandatory_protocols: >=TLSv1 → !SSLv2,!SSLv3,!TLSv1,!TLSv1.1"),
                                    signing + " neu geschrieben"}) {
    EXPECT_NE(std::find(reply.Changed.begin(), reply.Changed.end(), change), reply.Changed.end()) << change << "\n"
                                                                                                   << replied;
  }
  EXPECT_EQ(base::TrimSpace(postconf(*stack, {"-h", "smtpd_tls_mandatory_protocols"}).output),
            "!SSLv2,!SSLv3,!TLSv1,!TLSv1.1");
  EXPECT_EQ(base::TrimSpace(postconf(*stack, {"-h", "smtpd_banner"}).output), banner);
  EXPECT_EQ(testenv::ReadText(signing), hostagent::rspamdDKIMSigning());
  EXPECT_NE(testenv::ReadText(signing).find("\n" + esld), std::string::npos);

  // The reload that mail.apply asked for ends the old smtpd processes.
  for (const auto& [port, starttls] : submission) {
    systest::Ran refused;
    EXPECT_TRUE(systest::WaitFor([&] { return !oldTLS(port, starttls, refused); }, std::chrono::seconds(60)))
        << port << "\n" << refused.output;
    EXPECT_NE(refused.status, 0) << port << "\n" << refused.output;
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2", "-brief"};
    if (*starttls) args.insert(args.end(), {"-starttls", starttls});
    const systest::Ran taken = systest::RunTool("openssl", args);
    EXPECT_NE(taken.output.find("Protocol version: TLSv1.2"), std::string::npos) << port << "\n" << taken.output;
  }
}

// ---- The web side against the real agent --------------------------------

// The panel's store and web side in this process, with the real agent
// (not in test mode) in a process of its own: its commands reach the
// suite's servers as those of the in-process actions do (MAIL_CONFIG, the
// systemctl stand-in). The state stored is the suite's configuration.
struct WebSide {
  std::vector<std::pair<std::string, std::string>> saved;  // PANEL_* entries the agent points elsewhere
  testenv::TempDir data;
  std::unique_ptr<testenv::AgentProcess> agent;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<web::Server> server;

  WebSide() {
    for (const char* name : {"PANEL_RUN", "PANEL_LOG", "PANEL_DATA"}) {
      saved.emplace_back(name, std::getenv(name) ? std::getenv(name) : "");
    }
    agent = std::make_unique<testenv::AgentProcess>(false);
    st = std::move(store::Store::Open(data.path()).value);
    server = std::make_unique<web::Server>(*st, web::Product{});
    hostweb::MailState state;
    static_cast<MailConfig&>(state) = suiteConfig();
    EXPECT_FALSE(st->Update([&](store::Data& d) {
      for (const auto& name : state.Domains) {
        store::Domain site;
        site.Name = name;
        site.PHP = "8.2";
        d.Domains.push_back(site);
      }
      d.SortDomains();
      d.Settings["mail"] = base::json::Marshal(state);
      return base::Error();
    }));
  }
  ~WebSide() {
    agent.reset();
    for (const auto& [name, value] : saved) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
  }
  hostweb::h web() { return hostweb::h{server.get()}; }
};

// The size limit that Postfix announces to a new connection on port 25.
std::string announcedSize() {
  systest::LineConn c(25);
  if (!c.ok() || systest::smtpReply(c).code != 220) return "";
  c.send("EHLO client.test\r\n");
  std::string size;
  while (auto l = c.line()) {
    if (l->find("SIZE ") == 4) size = l->substr(9);
    if (l->size() < 4 || (*l)[3] != '-') break;
  }
  c.send("QUIT\r\n");
  return size;
}

// Whether a handshake in exactly this TLS version gets through.
bool tlsTaken(int port, const char* starttls, const char* version, systest::Ran& out) {
  std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), version,
                                   "-cipher", "DEFAULT@SECLEVEL=0", "-brief"};
  if (*starttls) args.insert(args.end(), {"-starttls", starttls});
  out = systest::RunTool("openssl", args);
  return out.status == 0 && out.output.find("Protocol version: ") != std::string::npos;
}

// An administrator made TLS 1.3 the floor where TLS is mandatory (with
// postconf -e, in either of Postfix's forms) and changed the size limit by
// hand. The refresh at the start of a new version applies the panel's
// configuration again: the size limit goes back to the stored one, and the
// journal says so, from which value to which; the floor stays TLS 1.3, and
// TLS 1.2 is still refused on 587 and 465 once Postfix has taken the reload.
TEST_F(MailSystem, AStricterTLSFloorSetByHandOutlastsTheRefreshAtStart) {
  struct Restore {
    ~Restore() {
      (void)postconf(*stack, {"-e", hostagent::postfixMandatoryTLS(), "message_size_limit=10485760"});
      (void)::kill(stack->postfix.pid(), SIGHUP);
    }
  } restore;
  const std::pair<int, const char*> submission[] = {{587, "smtp"}, {465, ""}};
  const struct {
    const char* floor;
    const char* size;  // set by hand with it
  } byHand[] = {{"!SSLv2:!SSLv3:!TLSv1:!TLSv1.1:!TLSv1.2", "12345678"}, {">=TLSv1.3", "23456789"}};
  WebSide side;
  for (const auto& hand : byHand) {
    ASSERT_EQ(postconf(*stack, {"-e", std::string(hostagent::kPostfixMandatoryTLS) + "=" + hand.floor,
                                std::string("message_size_limit=") + hand.size})
                  .status,
              0);
    ASSERT_EQ(::kill(stack->postfix.pid(), SIGHUP), 0);
    ASSERT_TRUE(systest::WaitFor([&] { return announcedSize() == hand.size; }, std::chrono::seconds(60)))
        << announcedSize();
    ASSERT_FALSE(side.st->Update([](store::Data& d) {
      d.Settings.erase("mail_level");
      return base::Error();
    }));
    testing::internal::CaptureStderr();
    hostweb::refreshMail(*side.server);
    const std::string journal = testing::internal::GetCapturedStderr();

    EXPECT_NE(journal.find(std::string(" neu gesetzt: message_size_limit: ") + hand.size + " → 10485760\n"),
              std::string::npos)
        << hand.floor << "\n" << journal << side.agent->logText();
    EXPECT_EQ(journal.find(hostagent::kPostfixMandatoryTLS), std::string::npos) << journal;
    EXPECT_EQ(base::TrimSpace(postconf(*stack, {"-h", hostagent::kPostfixMandatoryTLS}).output), hand.floor);
    // The new size shows that the smtpd serving a new connection read the
    // settings the refresh left.
    EXPECT_TRUE(systest::WaitFor([] { return announcedSize() == "10485760"; }, std::chrono::seconds(60)))
        << announcedSize();
    for (const auto& [port, starttls] : submission) {
      systest::Ran out;
      EXPECT_FALSE(tlsTaken(port, starttls, "-tls1_2", out)) << hand.floor << " " << port << "\n" << out.output;
      EXPECT_TRUE(tlsTaken(port, starttls, "-tls1_3", out)) << hand.floor << " " << port << "\n" << out.output;
    }
  }
}

// rspamd's folder cannot be written (here: mounted read-only), and its
// signing options are those of an earlier version. A new mailbox saved
// through the web side is in force on the server and in the store alike;
// the reply tells the administrator which rspamd files did not take, and
// they are as they were.
TEST_F(MailSystem, AReadOnlyRspamdFolderLeavesStoreAndServerAgreeing) {
  const std::string local = hostagent::kRspamdLocal;
  const std::string signing = local + "/dkim_signing.conf", actions = local + "/actions.conf";
  std::string earlier = hostagent::rspamdDKIMSigning();
  earlier.erase(earlier.find("use_esld = false;\n"), std::string("use_esld = false;\n").size());
  testenv::WriteText(signing, earlier);
  ASSERT_EQ(testenv::ReadText(actions), hostagent::spamActions("medium"));
  struct Restore {
    std::string local;
    bool mounted = false;
    ~Restore() {
      if (mounted) (void)systest::RunTool("umount", {local});
      testenv::WriteText(local + "/dkim_signing.conf", hostagent::rspamdDKIMSigning());
      Log log;
      (void)hostagent::mailApply(log, suiteConfig());
    }
  } restore{local};
  auto bind = systest::RunTool("mount", {"--bind", local, local});
  ASSERT_EQ(bind.status, 0) << bind.output;
  restore.mounted = true;
  auto ro = systest::RunTool("mount", {"-o", "remount,bind,ro", local});
  ASSERT_EQ(ro.status, 0) << ro.output;

  WebSide side;
  ASSERT_FALSE(side.st->Update([](store::Data& d) {
    hostweb::MailState state = hostweb::decodeMailState(d.Settings["mail"]);
    state.SpamLevel = "high";
    d.Settings["mail"] = base::json::Marshal(state);
    return base::Error();
  }));
  hostweb::h web = side.web();
  const auto reply = testenv::RunHandler(
      [&](web::Request& r, web::Response& w) { web.mailBoxSave(r, w); },
      {"/", {{"name", "example.test"}}, R"({"local":"neu","password":"Passwort-neu@example.test","new":true})"});
  ASSERT_EQ(reply.status, 200) << reply.body << "\n" << side.agent->logText();

  struct Saved {
    std::string Address;
    std::vector<std::string> Warnings;
    static constexpr auto jsonFields() {
      return std::tuple{base::json::field("address", &Saved::Address), base::json::field("warnings", &Saved::Warnings)};
    }
  } saved;
  ASSERT_FALSE(base::json::Unmarshal(reply.body, saved)) << reply.body;
  EXPECT_EQ(saved.Address, "neu@example.test");
  ASSERT_EQ(saved.Warnings.size(), 2u) << reply.body;
  EXPECT_EQ(saved.Warnings[0].rfind(actions + " nicht geschrieben, es gilt weiter die bisherige Fassung: ", 0), 0u)
      << saved.Warnings[0];
  EXPECT_EQ(saved.Warnings[1].rfind(signing + " nicht geschrieben, es gilt weiter die bisherige Fassung: ", 0), 0u)
      << saved.Warnings[1];

  // The store holds the mailbox, and so do the server's tables and users.
  std::string doc;
  side.st->View([&](const store::Data& d) { doc = d.Settings.at("mail"); });
  const hostweb::MailState stored = hostweb::decodeMailState(doc);
  EXPECT_TRUE(std::any_of(stored.Boxes.begin(), stored.Boxes.end(),
                          [](const MailBox& b) { return b.Address == "neu@example.test"; }));
  EXPECT_EQ(stored.SpamLevel, "high");
  const systest::Ran looked =
      systest::RunTool("postmap", {"-c", stack->postfixConf(), "-q", "neu@example.test",
                                   std::string("hash:") + hostagent::kPostfixTableDir + "/mailboxes"});
  EXPECT_EQ(base::TrimSpace(looked.output), "example.test/neu/Maildir/") << looked.output;
  EXPECT_NE(testenv::ReadText(hostagent::kDovecotUsers).find("\nneu@example.test:"), std::string::npos);
  ASSERT_EQ(systest::SmtpSend("absender@sender.test", "neu@example.test", "an-neu"), "");
  EXPECT_TRUE(arrives("neu@example.test", "an-neu")) << inbox("neu@example.test");
  EXPECT_EQ(testenv::ReadText(actions), hostagent::spamActions("medium"));
  EXPECT_EQ(testenv::ReadText(signing), earlier);
}

// The pid of the suite's Postfix queue manager, 0 while there is none.
int queueManager() {
  int found = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = testenv::ReadText(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (stat.find("(qmgr)") == std::string::npos || close == std::string::npos) continue;
    // After ") ": the state, then the parent's pid.
    const auto fields = base::Split(stat.substr(close + 2), " ");
    if (fields.size() > 1 && fields[1] == std::to_string(stack->postfix.pid())) found = std::atoi(entry.path().filename().c_str());
  }
  return found;
}

// Mail for a transport that Postfix holds back waits in the deferred queue
// until the queue is flushed; a deleted one never arrives.
TEST_F(MailSystem, DeferredMailIsListedReleasedAndDeleted) {
  // The setting takes effect with the queue manager that the master starts
  // after its reload; the old one may still hand out mail for a while.
  auto reloaded = [] {
    const int before = queueManager();
    (void)::kill(stack->postfix.pid(), SIGHUP);
    return systest::WaitFor(
        [&] {
          const int now = queueManager();
          return now > 0 && now != before;
        },
        std::chrono::seconds(120));
  };
  ASSERT_EQ(postconf(*stack, {"-e", "defer_transports=lmtp"}).status, 0);
  ASSERT_TRUE(reloaded()) << testenv::ReadText(stack->dir.sub("maillog"));
  struct Undefer {
    std::function<bool()> reload;
    ~Undefer() {
      (void)postconf(*stack, {"-e", "defer_transports="});
      (void)reload();
      (void)systest::RunTool("postqueue", {"-c", stack->postfixConf(), "-f"});
    }
  } undefer{reloaded};
  auto deferredTo = [](const std::string& subjectOwner) {
    std::optional<hostagent::QueueItem> found;
    systest::WaitFor(
        [&] {
          for (const auto& q : hostagent::mailQueue()) {
            if (q.Queue == "deferred" && q.Recipients == std::vector<std::string>{subjectOwner}) found = q;
          }
          return found.has_value();
        },
        std::chrono::seconds(30));
    return found;
  };
  ASSERT_EQ(systest::SmtpSend("absender@sender.test", "dora@other.test", "im-stau"), "");
  auto held = deferredTo("dora@other.test");
  ASSERT_TRUE(held) << act("mail.queue", "") << testenv::ReadText(stack->dir.sub("maillog"));
  EXPECT_EQ(held->Sender, "absender@sender.test");
  EXPECT_GT(held->Size, 0);
  EXPECT_LT(std::abs(base::Time::Now().Unix() - held->Arrival), 120);
  EXPECT_NE(held->Reason.find("deferred transport"), std::string::npos) << held->Reason;
  EXPECT_TRUE(hostagent::ValidQueueID(held->ID)) << held->ID;
  EXPECT_EQ(inbox("dora@other.test").find("im-stau"), std::string::npos);

  EXPECT_EQ(act("mail.queue.action", R"({"op": "flush"})"), R"({"ok":true})");
  EXPECT_TRUE(arrives("dora@other.test", "im-stau")) << act("mail.queue", "");

  ASSERT_EQ(systest::SmtpSend("absender@sender.test", "dora@other.test", "geloescht"), "");
  auto doomed = deferredTo("dora@other.test");
  ASSERT_TRUE(doomed) << act("mail.queue", "");
  EXPECT_EQ(act("mail.queue.action", R"({"op": "delete", "id": ")" + doomed->ID + R"("})"), R"({"ok":true})");
  EXPECT_TRUE(systest::WaitFor([&] {
    for (const auto& q : hostagent::mailQueue()) {
      if (q.ID == doomed->ID) return false;
    }
    return true;
  }));
  EXPECT_EQ(act("mail.queue.action", R"({"op": "flush"})"), R"({"ok":true})");
  // Whatever the flush hands on is delivered once the queue is empty.
  EXPECT_TRUE(systest::WaitFor([] { return hostagent::mailQueue().empty(); })) << act("mail.queue", "");
  EXPECT_EQ(inbox("dora@other.test").find("geloescht"), std::string::npos);
}

TEST_F(MailSystem, UsageCountsTheDeliveredMail) {
  ASSERT_EQ(systest::SmtpSend("absender@sender.test", "anna@example.test", "fuer-die-groesse"), "");
  ASSERT_TRUE(arrives("anna@example.test", "fuer-die-groesse"));
  const auto usage = hostagent::mailUsage({"anna@example.test", "niemand@example.test"}, hostagent::kVmailRoot);
  EXPECT_GT(usage.at("anna@example.test"), 100);
  EXPECT_EQ(usage.at("niemand@example.test"), 0);
}

TEST_F(MailSystem, StatusReadsTheMailHostsCertificate) {
  systest::WebStackLock web;
  systest::Snapshot snap;
  systest::KeepWebMachineState(snap);  // the certificate store
  hostagent::MailStatus none = hostagent::mailStatus("mail.example.test");
  EXPECT_TRUE(none.Installed);
  EXPECT_FALSE(none.CertOK);
  EXPECT_EQ(none.CertUntil, "");
  EXPECT_EQ(none.Services.size(), 4u) << "no ClamAV here";
  const std::string live = "/etc/letsencrypt/live/mail.example.test";
  ASSERT_FALSE(systest::SelfSignedCert(live, "mail.example.test", "cert.pem", "privkey.pem"));
  hostagent::MailStatus s = hostagent::mailStatus("mail.example.test");
  EXPECT_TRUE(s.CertOK);
  auto until = base::Time::ParseRFC3339(s.CertUntil);
  ASSERT_FALSE(until.err) << s.CertUntil;
  const int64_t left = until.value.Unix() - base::Time::Now().Unix();
  EXPECT_GT(left, 86400) << s.CertUntil;
  EXPECT_LE(left, 2 * 86400) << s.CertUntil;
  EXPECT_FALSE(hostagent::mailStatus("").CertOK);
}

// ---- Webmail on the real web stack ------------------------------------------

// Debian's Roundcube served by the machine's nginx and PHP-FPM through the
// site the job writes. apt-get and debconf are stand-ins (the packages are
// there already); Roundcube's database settings are the scene's own: a
// SQLite database in the scratch folder, missing, or one that cannot be
// reached.
class WebmailSystem : public systest::StackTest<WebmailSystem> {
 protected:
  static void SetUpTestSuite() {
    stack = systest::Stack::Open(
        {.asRoot = "drives the machine's nginx, PHP-FPM and Roundcube",
         .tools = {"openssl", "nginx"},
         .ports = {hostagent::kWebmailPort}},
        systest::kWeb, {}, [](systest::Stack& s) {
          if (!base::FileExists("/usr/share/roundcube/index.php") || !base::FileExists(hostagent::kRoundcubeMain)) {
            return std::string("missing roundcube");
          }
          // The files the job and the scenes change, then whatever they add.
          s.snap().keep(hostagent::kRoundcubeMain);
          s.snap().keep(hostagent::kRoundcubeDatabase);
          s.snap().keepTree("/etc/roundcube");
          s.snap().keep("/var/log/roundcube/errors.log");
          s.snap().keepTree("/var/log/roundcube");
          s.snap().keepTree("/var/lib/roundcube/temp");
          s.snap().keep("/run/php/kovra-webmail.sock");
          return std::string();
        });
    hostagent::Init();
    agent::registerJobActions();
  }

  void SetUp() override {
    systest::StackTest<WebmailSystem>::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"apt-get", "debconf-set-selections"}) {
      testenv::WriteText(bin.sub(tool), "#!/bin/sh\ncat >/dev/null\n", 0755);
    }
    path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path() + ":" + testenv::SourceDir() + "/tests/fakes:" + path).c_str(), 1);
    for (const auto& entry : systest::ReloadSignals()) {
      const size_t eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    ::chmod(scratch.path().c_str(), 0755);  // Roundcube's database lies below, read as www-data
    ::setenv("PANEL_ETC", scratch.sub("etc").c_str(), 1);
    ASSERT_FALSE(systest::SelfSignedCert(scratch.sub("etc/tls"), "mail.example.test", "cert.pem", "key.pem"));
  }

  void TearDown() override {
    if (path.empty()) return;
    // The site goes before the servers are reset, so nothing of it outlives the test.
    ::unlink(hostagent::kWebmailSiteLink);
    ::unlink("/etc/php/8.2/fpm/pool.d/kovra-webmail.conf");
    ::setenv("PATH", path.c_str(), 1);
    for (const auto& entry : systest::ReloadSignals()) ::unsetenv(entry.substr(0, entry.find('=')).c_str());
    ::unsetenv("PANEL_ETC");
  }

  // Debian's database settings of Roundcube as dbconfig-common writes them.
  void databaseSettings(const std::string& type, const std::string& basepath, const std::string& server,
                        const std::string& port) {
    testenv::WriteText(hostagent::kRoundcubeDatabase,
                       "<?php\n$dbuser='roundcube';\n$dbpass='Geheim-Roundcube';\n$basepath='" + basepath +
                           "';\n$dbname='roundcube';\n$dbserver='" + server + "';\n$dbport='" + port +
                           "';\n$dbtype='" + type + "';\n",
                       0640);
    (void)systest::RunTool("chown", {"root:www-data", hostagent::kRoundcubeDatabase});
  }
  void sqliteDatabase() {
    ::mkdir(scratch.sub("roundcube-db").c_str(), 0750);
    (void)systest::RunTool("chown", {"www-data:www-data", scratch.sub("roundcube-db")});
    databaseSettings("sqlite3", scratch.sub("roundcube-db"), "", "");
  }

  // The mail.webmail job through the agent's action, to its end.
  static agent::Job webmailJob() {
    agent::Job job;
    const agent::Handler* start = agent::Lookup("mail.webmail");
    const agent::Handler* get = agent::Lookup("job.get");
    if (!start || !get) {
      job.Error = "not registered";
      return job;
    }
    auto started = agent::safeCall(*start, base::json::Raw(R"({"hostname": "mail.example.test"})"));
    struct JobID {
      std::string Job;
      static constexpr auto jsonFields() { return std::tuple{base::json::field("job", &JobID::Job)}; }
    } id;
    if (started.err || base::json::Unmarshal(started.value.text, id)) {
      job.Error = started.err.text() + started.value.text;
      return job;
    }
    const std::string ask = base::json::Marshal(base::json::Object().set("id", id.Job));
    (void)systest::WaitFor(
        [&] {
          auto got = agent::safeCall(*get, base::json::Raw(ask));
          return got.err || base::json::Unmarshal(got.value.text, job) || job.Status != "running";
        },
        std::chrono::seconds(180));
    return job;
  }

  testenv::TempDir bin, scratch;
  std::string path;
};

// The site passes nginx's own test, shows Roundcube's login page, is taken
// back when nginx refuses it, and takes the mail host's Let's Encrypt pair
// once there is one.
TEST_F(WebmailSystem, WorkingRoundcubeIsReportedReachableAndFollowsTheCertificate) {
  sqliteDatabase();
  const std::string site = "/etc/nginx/sites-available/kovra-webmail.conf";
  Log log;
  base::Error installed = hostagent::webmailInstall(log, "mail.example.test");
  ASSERT_FALSE(installed) << installed.text() << "\n" << log.text << testenv::ReadText("/var/log/roundcube/errors.log");
  EXPECT_TRUE(inOrder(log.text, {"$ nginx -t", "Prüfe die Anmeldeseite unter https://127.0.0.1:8445/ …\n",
                                 "Webmail ist erreichbar unter https://mail.example.test:8445\n"}))
      << log.text;
  EXPECT_NE(testenv::ReadText(site).find("ssl_certificate " + hostagent::certPaths("").first + ";"), std::string::npos);
  EXPECT_TRUE(hostagent::mailStatus("mail.example.test").Webmail);
  EXPECT_EQ(testenv::ReadText("/etc/php/8.2/fpm/pool.d/kovra-webmail.conf"), hostagent::webmailPool());
  auto page = hostagent::loopbackPage(hostagent::kWebmailPort, "/", std::chrono::seconds(20));
  ASSERT_FALSE(page.err) << page.err.text();
  EXPECT_EQ(page.value.status, 200);
  EXPECT_NE(page.value.body.find("name=\"_pass\""), std::string::npos) << page.value.body.substr(0, 2000);
  for (const char* hidden : {"/config/config.inc.php", "/SQL/sqlite.initial.sql", "/.htaccess"}) {
    auto denied = hostagent::loopbackPage(hostagent::kWebmailPort, hidden, std::chrono::seconds(20));
    EXPECT_TRUE(!denied.err && denied.value.status == 403) << hidden << " " << denied.value.status;
  }

  // Roundcube's main file: the include once, still readable by the pool.
  Log again;
  ASSERT_FALSE(hostagent::webmailInstall(again, "mail.example.test")) << again.text;
  const std::string main = testenv::ReadText(hostagent::kRoundcubeMain);
  const std::string include = "@include('/etc/roundcube/conf.d/kovra.inc.php');\n";
  EXPECT_EQ(main.find(include), main.size() - include.size()) << main;
  auto owner = systest::OwnerOf(hostagent::kRoundcubeMain);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->group, "www-data");
  EXPECT_EQ(owner->mode, 0640u);

  // A Let's Encrypt pair whose key nginx cannot load: refused, link taken back.
  const std::string live = "/etc/letsencrypt/live/mail.example.test";
  ASSERT_FALSE(systest::SelfSignedCert(live, "mail.example.test", "fullchain.pem", "privkey.pem"));
  testenv::WriteText(live + "/privkey.pem", "kein Schlüssel\n", 0600);
  Log refused;
  EXPECT_TRUE(hostagent::webmailInstall(refused, "mail.example.test")) << refused.text;
  EXPECT_FALSE(systest::OwnerOf(hostagent::kWebmailSiteLink)) << "the site is disabled again";
  EXPECT_TRUE(systest::OwnerOf(site)) << "its file stays";

  ASSERT_FALSE(systest::SelfSignedCert(live, "mail.example.test", "fullchain.pem", "privkey.pem"));
  Log fixed;
  ASSERT_FALSE(hostagent::webmailInstall(fixed, "mail.example.test")) << fixed.text;
  EXPECT_NE(testenv::ReadText(site).find("ssl_certificate " + live + "/fullchain.pem;"), std::string::npos);
  EXPECT_TRUE(systest::OwnerOf(hostagent::kWebmailSiteLink));
}

// Roundcube installed without a database, as after a purge whose preseeding
// no longer takes, and Roundcube whose database cannot be reached: every
// page fails, and so does the job, saying why.
TEST_F(WebmailSystem, BrokenRoundcubeFailsTheJob) {
  const int nothing = testenv::FreePort();  // where no database listens
  const struct {
    const char* scene;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"without database", [] { ::unlink(hostagent::kRoundcubeDatabase); },
       "Roundcube ist ohne Datenbank installiert (/etc/roundcube/debian-db.php fehlt oder nennt keine) – mit "
       "„dpkg-reconfigure roundcube-core“ eine SQLite-Datenbank einrichten und die Webmail erneut installieren"},
      {"database unreachable", [&] { databaseSettings("mysql", "", "127.0.0.1", std::to_string(nothing)); },
       "die Webmail zeigt unter https://127.0.0.1:8445/ nicht die Anmeldeseite von Roundcube (HTTP 500) – "
       "Roundcube-Installation prüfen, Fehler stehen in /var/log/roundcube/errors.log"},
  };
  for (const auto& c : cases) {
    c.make();
    const agent::Job job = webmailJob();
    EXPECT_EQ(job.Status, "failed") << c.scene << "\n" << job.Log;
    EXPECT_EQ(job.Error, c.error) << c.scene << "\n" << job.Log;
    EXPECT_EQ(job.Log.find("Webmail ist erreichbar"), std::string::npos) << c.scene << "\n" << job.Log;
    // The site itself answers, once PHP-FPM has taken up its pool, and fails as the job said.
    base::Result<hostagent::LoopbackPage> page;
    (void)systest::WaitFor([&] {
      page = hostagent::loopbackPage(hostagent::kWebmailPort, "/", std::chrono::seconds(20));
      return !page.err && page.value.status != 502;
    });
    EXPECT_TRUE(!page.err && page.value.status == 500) << c.scene << " " << page.value.status << page.err.text();
  }
}

}  // namespace
