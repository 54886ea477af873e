// The installation job in test mode (its commands and files in order, the
// refusals before anything runs) and the fixed files it writes.
#include "hosting/hostagent/mail/mail_install.h"

#include <thread>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "base/json.h"
#include "hosting/hostagent/hostagent_env.h"
#include "hosting/hostagent/init.h"
#include "hosting/hostagent/mail/mail_render.h"
#include "hosting/hostagent/mail/mail_test_log.h"
#include "hosting/hostagent/mail/vmail_user.h"
#include "support/testenv.h"

namespace hostagent {
namespace {

using mail_test::capture;
using mail_test::hasPrefix;
using mail_test::inOrder;

// Drives mailInstall() in test mode and checks from its log that packages, accounts, settings,
// files and service restarts come in the right order, without changing the machine. capture()
// hands the installer a log writer and returns the log with its command lines, which hasPrefix()
// and inOrder() search. The action tests go through the registry, where a bad configuration ends
// in an error and a good one starts a job that is then waited for. The last tests call the
// functions that build or read text directly, so they need no fixture.
MailConfig sample() {
  MailConfig c;
  c.Hostname = "mail.example.de";
  c.Domains = {"example.de"};
  MailBox anna;
  anna.Address = "anna@example.de";
  anna.Hash = "{SSHA512}" + std::string(108, 'Q');
  c.Boxes = {anna};
  return c;
}

using MailInstall = mail_test::MailAgent;

// Follows one full installation, from the package lists to the last restart, with a configuration
// that has a host name but no certificate of its own.
TEST_F(MailInstall, RunsItsStepsInOrderAndChangesNothing) {
  // Declared outside the lambda, because capture() returns only what was logged and the
  // installer's own result would be lost.
  base::Error err;
  auto ran = capture([&](agent::Writer& log) { err = mailInstall(log, sample()); });
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(hasPrefix(ran.lines, "debconf-set-selections ")) << base::Join(ran.lines, "\n");
  // The list holds landmarks, not every command; the other postmap calls, for example, are left
  // out. The order matters: packages come before the settings of their services, and the restarts
  // come last so that the services start with the finished files. The size of the Dovecot file is
  // computed from the same function and not typed in, so a change to its text needs no new number
  // here.
  EXPECT_TRUE(inOrder(ran.lines, {
                                     "apt-get -o DPkg::Lock::Timeout=300 update -q",
                                     "apt-get -o DPkg::Lock::Timeout=300 "
                                     "install -y -q postfix dovecot-core dovecot-imapd dovecot-pop3d "
                                     "dovecot-lmtpd dovecot-sieve dovecot-managesieved rspamd redis-server",
                                     "id -u vmail",
                                     "chown vmail:vmail /var/vmail",
                                     "postconf -M submission/inet=submission inet n - y - - smtpd",
                                     "postconf -P submissions/inet/smtpd_sender_restrictions=reject_sender_login_mismatch",
                                     "schreibe /etc/dovecot/conf.d/99-kovra.conf (" +
                                         std::to_string(dovecotDropIn("mail.example.de", "/srv/etc/tls/cert.pem",
                                                                      "/srv/etc/tls/key.pem", 5000)
                                                            .size()) +
                                         " Bytes)",
                                     "sievec /etc/dovecot/sieve/kovra-spam.sieve",
                                     "chown _rspamd:_rspamd /var/lib/rspamd/dkim",
                                     "postmap /etc/postfix/kovra/domains",
                                     "systemctl reload-or-restart rspamd",
                                     "systemctl enable --now postfix",
                                     "systemctl restart postfix",
                                     "systemctl enable --now dovecot",
                                     "systemctl restart dovecot",
                                     "systemctl enable --now rspamd",
                                     "systemctl restart rspamd",
                                     "systemctl enable --now redis-server",
                                     "systemctl restart redis-server",
                                 }));
  // The 26 main settings in one run, with the panel's own pair for a host without a certificate.
  bool settings = false;
  for (const auto& l : ran.lines) {
    // Several commands begin with "postconf -e"; the large one is known by its first setting,
    // myhostname.
    if (l.rfind("postconf -e myhostname=", 0) != 0) continue;
    settings = true;
    const auto all = postfixSettings("/srv/etc/tls/cert.pem", "/srv/etc/tls/key.pem", sample());
    EXPECT_EQ(all.size(), 26u);
    EXPECT_EQ(l, "postconf -e " + base::Join(all, " "));
    // The blanks on both sides make sure that the whole setting is matched and that no longer path
    // passes for it.
    EXPECT_NE(l.find(" smtpd_tls_cert_file=/srv/etc/tls/cert.pem "), std::string::npos) << l;
  }
  // Without this flag the loop would pass silently if no such command had been logged.
  EXPECT_TRUE(settings);
  for (const char* f : {"/etc/rspamd/local.d/worker-proxy.inc", "/etc/rspamd/local.d/milter_headers.conf",
                        "/etc/dovecot/sieve/kovra-spam.sieve",
                        "/etc/letsencrypt/renewal-hooks/deploy/kovra-mail.sh"}) {
    EXPECT_TRUE(hasPrefix(ran.lines, std::string("schreibe ") + f + " (")) << f;
  }
  // DKIM signing's options through mailApply, written only when they differ.
  EXPECT_TRUE(inOrder(ran.lines, {"postconf -e smtpd_tls_mandatory_protocols=!SSLv2,!SSLv3,!TLSv1,!TLSv1.1",
                                  "systemctl reload postfix"}));
  // On a machine that already holds exactly this content no write is logged, so the line is
  // expected only when the texts differ.
  if (testenv::ReadText("/etc/rspamd/local.d/dkim_signing.conf") != rspamdDKIMSigning()) {
    EXPECT_TRUE(hasPrefix(ran.lines, "schreibe /etc/rspamd/local.d/dkim_signing.conf (")) << base::Join(ran.lines, "\n");
  }
  EXPECT_FALSE(hasPrefix(ran.lines, "useradd")) << "test mode counts vmail as present";
  EXPECT_FALSE(hasPrefix(ran.lines, "ufw")) << "the firewall is left alone in test mode";
  // sample() leaves Antivirus alone, and the virus scanner's services must then not be switched
  // on; the next test covers the opposite.
  EXPECT_FALSE(hasPrefix(ran.lines, "systemctl enable --now clamav"));
  EXPECT_NE(ran.log.find("E-Mail-Server läuft. Als Nächstes: Zertifikat für mail.example.de holen und E-Mail für "
                         "Domains einschalten.\n"),
            std::string::npos)
      << ran.log;
}

TEST_F(MailInstall, AntivirusAddsClamAV) {
  MailConfig c = sample();
  c.Antivirus = true;
  // The lambda returns nothing, as ASSERT_FALSE requires. A failure there leaves only the lambda,
  // and the checks below still run.
  auto ran = capture([&](agent::Writer& log) { ASSERT_FALSE(mailInstall(log, c)); });
  EXPECT_TRUE(hasPrefix(ran.lines, "apt-get -o DPkg::Lock::Timeout=300 install -y -q postfix "));
  // The scanner's services come after those of the mail server, whose last restart is
  // redis-server.
  EXPECT_TRUE(inOrder(ran.lines, {"systemctl restart redis-server", "systemctl enable --now clamav-freshclam clamav-daemon"}));
  for (const auto& l : ran.lines) {
    if (l.rfind("apt-get -o DPkg::Lock::Timeout=300 install", 0) == 0) {
      // The two packages are added at the end of the one install command, so a single apt-get run
      // fetches everything.
      EXPECT_NE(l.find("redis-server clamav-daemon clamav-freshclam"), std::string::npos) << l;
    }
  }
}

// Two refusals at different places: a missing host name in the installer itself, and a faulty
// configuration already in the action.
TEST_F(MailInstall, RefusesBeforeAnythingRuns) {
  MailConfig c = sample();
  // Validate() accepts an empty host name, so mailInstall() needs this check of its own; the
  // certificate and the server's name both hang on it.
  c.Hostname = "";
  base::Error err;
  auto ran = capture([&](agent::Writer& log) { err = mailInstall(log, c); });
  EXPECT_EQ(err.text(), "bitte einen Mail-Hostnamen angeben, z. B. mail.example.de");
  EXPECT_TRUE(ran.lines.empty()) << base::Join(ran.lines, "\n");

  // The action checks the configuration itself: no job is started for it.
  const agent::Handler* h = agent::Lookup("mail.install");
  ASSERT_TRUE(h);
  c = sample();
  c.Boxes[0].Address = "anna@other.de";
  EXPECT_EQ(agent::safeCall(*h, base::json::Raw(base::json::Marshal(c))).err.text(), "ungültige Adresse anna@other.de");
  // A text in place of the list of domains fails while parsing and gets the general message.
  EXPECT_EQ(agent::safeCall(*h, base::json::Raw(R"({"domains": "x"})")).err.text(), "ungültige Parameter");
}

TEST_F(MailInstall, ActionStartsTheJobThatEndsDone) {
  const agent::Handler* install = agent::Lookup("mail.install");
  ASSERT_TRUE(install);
  testing::internal::CaptureStderr();
  auto started = agent::safeCall(*install, base::json::Raw(base::json::Marshal(sample())));
  // If the start failed there is no job to wait for, and an empty one takes its place. Otherwise
  // the action's reply tells waitJob() which job is meant.
  const agent::Job job = started.err ? agent::Job() : mail_test::waitJob(started.value.text);
  (void)testing::internal::GetCapturedStderr();
  // Checked only after the capture of stderr has ended, because a failing ASSERT would leave the
  // test with the capture still switched on.
  ASSERT_FALSE(started.err) << started.err.text();
  EXPECT_EQ(job.Type, "mail.install");
  EXPECT_EQ(job.Title, "E-Mail-Server installieren");
  EXPECT_EQ(job.Status, "done") << job.Error << job.Log;
  EXPECT_FALSE(job.Cancel);
  EXPECT_NE(job.Log.find("E-Mail-Server läuft."), std::string::npos) << job.Log;
}

// The host name, the certificate pair and the uid given here differ from those of the installation
// test, so a value fixed in the text would be noticed.
TEST(MailInstallFiles, DovecotDropInFollowsHostPairAndUid) {
  const std::string conf = dovecotDropIn("mail.example.de", "/c/fullchain.pem", "/c/privkey.pem", 150);
  // The text has to begin with the mark that tells an administrator the file will be overwritten;
  // rfind() with position 0 accepts it nowhere else.
  EXPECT_EQ(conf.rfind("# verwaltet von kovra – E-Mail (wird überschrieben)\nprotocols = imap pop3 lmtp sieve\n", 0), 0u);
  // The pieces start with a line feed or an indent and span whole blocks, so a setting that
  // slipped into another block would not match. The uid 150 appears as both first and last valid
  // uid, which admits that one user alone. The "<" before the certificate paths makes Dovecot read
  // the files' content.
  for (const char* piece : {
           "\nfirst_valid_uid = 150\nlast_valid_uid = 150\n",
           "\npassdb {\n  driver = passwd-file\n  args = scheme=SSHA512 username_format=%u /etc/dovecot/kovra-users\n}\n",
           "\nssl = required\nssl_cert = </c/fullchain.pem\nssl_key = </c/privkey.pem\nssl_min_protocol = TLSv1.2\n",
           "\nnamespace inbox {\n  inbox = yes\n  mailbox Drafts {\n    special_use = \\Drafts\n    auto = subscribe\n  }\n"
           "  mailbox Junk {\n",
           "  mailbox Trash {\n    special_use = \\Trash\n    auto = subscribe\n  }\n}\n",
           "\nservice lmtp {\n  unix_listener /var/spool/postfix/private/dovecot-lmtp {\n    mode = 0600\n"
           "    user = postfix\n    group = postfix\n  }\n}\n",
           "\nservice auth {\n  unix_listener /var/spool/postfix/private/auth {\n    mode = 0660\n",
           "\nprotocol lmtp {\n  mail_plugins = $mail_plugins sieve\n  postmaster_address = postmaster@mail.example.de\n}\n",
           "\n  sieve_before = /etc/dovecot/sieve/kovra-spam.sieve\n}\n",
       }) {
    EXPECT_NE(conf.find(piece), std::string::npos) << piece << "\nin:\n" << conf;
  }
  // The last block is closed and the file ends with a line feed.
  EXPECT_EQ(conf.substr(conf.size() - 2), "}\n");
}

// switchOffSystemAuth() returns the new text, or nothing if there is no change to make, so the
// caller can tell whether to write the file at all.
TEST(MailInstallFiles, SystemAuthIsSwitchedOffOnce) {
  // The third line is already a comment and names another file; it has to come through unchanged.
  const std::string debian = "auth_mechanisms = plain\n!include auth-system.conf.ext\n#!include auth-sql.conf.ext\n";
  auto off = switchOffSystemAuth(debian);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, "auth_mechanisms = plain\n#!include auth-system.conf.ext  # abgeschaltet vom Panel\n"
                  "#!include auth-sql.conf.ext\n");
  EXPECT_FALSE(switchOffSystemAuth(*off)) << "already off: not written again";
  EXPECT_FALSE(switchOffSystemAuth("!include auth-system.conf.ext\n")) << "only a line after a line feed";
  // The name must reach to the end of its line, so a longer name that merely begins the same way
  // is left alone.
  EXPECT_FALSE(switchOffSystemAuth("x\n!include auth-system.conf.ext.bak\n"));
  // The end of the text counts as the end of a line too, and no line feed is added to it.
  auto last = switchOffSystemAuth("x\n!include auth-system.conf.ext");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "x\n#!include auth-system.conf.ext  # abgeschaltet vom Panel");
}

// parseUID() takes the whole output or nothing: a line feed at the end is fine, but "12x" does not
// become 12 and a sign is refused. 0 is a real result, so a missing user has to be told by the
// empty optional and not by the number.
TEST(MailInstallFiles, UidOfIdOutput) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"5000\n", 5000}, {"150", 150}, {"0\n", 0}, {"", std::nullopt}, {"abc", std::nullopt}, {"12x", std::nullopt},
      {"-1", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parseUID(text), want) << text;
}

}  // namespace
}  // namespace hostagent
