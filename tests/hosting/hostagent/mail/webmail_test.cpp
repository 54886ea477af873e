// The mail host's certificate, the webmail and ClamAV jobs in test mode,
// and the files they write or change.
#include "hosting/hostagent/mail/webmail.h"

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/json.h"
#include "hosting/hostagent/hostagent_env.h"
#include "hosting/hostagent/init.h"
#include "hosting/hostagent/mail/mail_antivirus.h"
#include "hosting/hostagent/mail/mail_cert.h"
#include "hosting/hostagent/mail/mail_test_log.h"
#include "hosting/hostagent/mail/webmail_check.h"

namespace hostagent {
namespace {

using mail_test::capture;
using mail_test::hasPrefix;
using mail_test::inOrder;

using MailJobs = mail_test::MailAgent;

// The certificate paths, PHP version and package list expected here are the ones the fixture's
// test mode yields. The job's error is carried out of the lambda in err, because capture hands
// back only the lines and the log.
TEST_F(MailJobs, WebmailGoesToTheNewestPHPAndIsTestedByPHPFPMAndNginx) {
  base::Error err;
  auto ran = capture([&](agent::Writer& log) { err = webmailInstall(log, "mail.example.de"); });
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(hasPrefix(ran.lines, "debconf-set-selections "));
  // Packages come first, then the three files, then both syntax checks, and the reloads last: a
  // reload before php-fpm8.3 -t and nginx -t could hit running services with a configuration
  // nobody has tested. The pool and site sizes are computed from the functions that build them, so
  // a changed template needs no edit here, while the 530 of the settings file is a literal that
  // has to follow its text.
  EXPECT_TRUE(inOrder(ran.lines, {
                                     "apt-get -o DPkg::Lock::Timeout=300 "
                                     "install -y -q roundcube roundcube-sqlite3 roundcube-plugins",
                                     "apt-get -o DPkg::Lock::Timeout=300 "
                                     "install -y -q php8.3-intl php8.3-sqlite3 php8.3-mbstring php8.3-xml",
                                     "schreibe /etc/roundcube/conf.d/kovra.inc.php (530 Bytes)",
                                     "schreibe /etc/php/8.3/fpm/pool.d/kovra-webmail.conf (" +
                                         std::to_string(webmailPool().size()) + " Bytes)",
                                     "schreibe /etc/nginx/sites-available/kovra-webmail.conf (" +
                                         std::to_string(webmailSite("/srv/etc/tls/cert.pem", "/srv/etc/tls/key.pem",
                                                                    roundcubeRoot())
                                                            .size()) +
                                         " Bytes)",
                                     "php-fpm8.3 -t",
                                     "nginx -t",
                                     "systemctl reload php8.3-fpm",
                                     "systemctl reload nginx",
                                 }));
  // A pool for 8.2 beside the one for 8.3 would show up as such a line; the webmail is tied to one
  // PHP version.
  EXPECT_FALSE(hasPrefix(ran.lines, "schreibe /etc/php/8.2/"));
  // The newline is part of the search, so nothing may follow the port in the address.
  EXPECT_NE(ran.log.find("Webmail ist erreichbar unter https://mail.example.de:8445\n"), std::string::npos) << ran.log;
}

// An empty host name is no error for the job itself; it runs through and the site is built with
// the pair below /srv/etc/tls.
TEST_F(MailJobs, WebmailWithoutHostUsesThePanelsPair) {
  auto ran = capture([&](agent::Writer& log) { ASSERT_FALSE(webmailInstall(log, "")); });
  EXPECT_NE(ran.log.find("Webmail ist erreichbar unter https://:8445\n"), std::string::npos) << ran.log;
  // The captured line carries a file's size and not its text, so the expected site is built here
  // and compared by length. Certificate paths of another length would make the two numbers differ.
  const std::string site = webmailSite("/srv/etc/tls/cert.pem", "/srv/etc/tls/key.pem", roundcubeRoot());
  EXPECT_TRUE(hasPrefix(ran.lines, "schreibe /etc/nginx/sites-available/kovra-webmail.conf (" +
                                       std::to_string(site.size()) + " Bytes)"));
}

// Goes through the registered handler instead of webmailInstall, because the host name is checked
// there, before a job exists.
TEST_F(MailJobs, WebmailActionRefusesAHostThatIsNoDomainName) {
  const agent::Handler* h = agent::Lookup("mail.webmail");
  ASSERT_TRUE(h);
  // One case each for path characters, a semicolon, which would end a directive in an nginx file,
  // and capital letters: the name has to arrive in lower case, it is not converted.
  for (const char* bad : {R"({"hostname": "../../etc"})", R"({"hostname": "mail.example.de;"})",
                          R"({"hostname": "Mail.Example.de"})"}) {
    EXPECT_EQ(agent::safeCall(*h, base::json::Raw(bad)).err.text(), "ungültiger Mail-Hostname") << bad;
  }
  testing::internal::CaptureStderr();
  // A number in place of a string and a wholly empty argument count like an empty host name, so
  // they start the job and are not refused.
  for (const char* ok : {R"({"hostname": ""})", R"({"hostname": 7})", ""}) {
    auto r = agent::safeCall(*h, base::json::Raw(ok));
    EXPECT_FALSE(r.err) << ok << ": " << r.err.text();
    // rfind with position 0 is a prefix test: the answer is an object that starts with the job's
    // id, given while the job may still be running.
    EXPECT_EQ(r.value.text.rfind(R"({"job":")", 0), 0u) << r.value.text;
    // Waiting ends each job before the next one starts and before the captured stderr is taken
    // back.
    if (!r.err) {
      EXPECT_EQ(mail_test::waitJob(r.value.text).Title, "Webmail installieren");
    }
  }
  (void)testing::internal::GetCapturedStderr();
}

// Asking for the certificate has to come before Postfix is pointed at a pair, and the reloads
// after that, since both services read the new settings on reload.
TEST_F(MailJobs, CertificateSwitchesPostfixAndDovecot) {
  base::Error err;
  auto ran = capture([&](agent::Writer& log) { err = mailCert(log, "mail.example.de", "admin@example.de"); });
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(inOrder(ran.lines, {
                                     "certbot certonly --webroot -w /srv/www/.kovra-acme --non-interactive --agree-tos "
                                     "-m admin@example.de --cert-name mail.example.de --keep-until-expiring -d "
                                     "mail.example.de",
                                     // No certificate exists in test mode: the panel's pair stays.
                                     "postconf -e smtpd_tls_cert_file=/srv/etc/tls/cert.pem "
                                     "smtpd_tls_key_file=/srv/etc/tls/key.pem myhostname=mail.example.de",
                                     "systemctl reload postfix",
                                     "systemctl reload dovecot",
                                 }));
  // The four pairs fail for different reasons: no host, an address without @, an empty label
  // between two dots, and a slash in the host.
  for (const auto& [host, email] : std::vector<std::pair<std::string, std::string>>{
           {"", "admin@example.de"}, {"mail.example.de", "admin"}, {"mail..de", "a@b.de"}, {"x/y.de", "a@b.de"}}) {
    // err is the variable from above and is overwritten in each round, so every check sees the
    // result of its own call.
    auto bad = capture([&](agent::Writer& log) { err = mailCert(log, host, email); });
    EXPECT_EQ(err.text(), "Hostname oder E-Mail ungültig") << host << " " << email;
    // No captured line means the check comes before certbot and before any setting is changed.
    EXPECT_TRUE(bad.lines.empty());
  }
}

// Both lists are compared whole, so an additional command would fail the test. Switching off only
// disables and stops the two services; the packages stay installed.
TEST_F(MailJobs, AntivirusOnInstallsAndStartsOffStops) {
  auto on = capture([&](agent::Writer& log) { ASSERT_FALSE(mailAntivirus(log, true)); });
  EXPECT_EQ(on.lines, (std::vector<std::string>{"apt-get -o DPkg::Lock::Timeout=300 "
                                                "install -y -q clamav-daemon clamav-freshclam",
                                                "systemctl enable --now clamav-freshclam clamav-daemon"}));
  auto off = capture([&](agent::Writer& log) { ASSERT_FALSE(mailAntivirus(log, false)); });
  EXPECT_EQ(off.lines, (std::vector<std::string>{"systemctl disable --now clamav-daemon clamav-freshclam"}));
}

// The second call gets the first one's output and returns no value, which tells the caller that
// there is nothing to write. Without this, each installation would append one more include.
TEST(MailWebmailFiles, RoundcubeIncludeIsAddedOnce) {
  const std::string debian = "<?php\n$config = [];\n";
  auto with = includeRoundcubeSettings(debian);
  ASSERT_TRUE(with);
  // The leading @ is PHP's error suppression: a missing settings file gives no warning in the
  // page. The added text starts with a newline, so it stands on a line of its own even after a
  // file that lacks a final one.
  EXPECT_EQ(*with, debian + "\n@include('/etc/roundcube/conf.d/kovra.inc.php');\n");
  EXPECT_FALSE(includeRoundcubeSettings(*with));
}

// dbconfig-common's file as it writes it; without a database it names none.
TEST(MailWebmailFiles, RoundcubeDatabaseTypeIsReadFromDebiansSettings) {
  // Single and double quotes are both read. An assignment behind ## is a comment and gives the
  // empty string, as do an empty value and an empty file, so a caller sees one result for "no type
  // set".
  const struct {
    const char* file;
    const char* type;
  } cases[] = {
      {"<?php\n## by /usr/sbin/dbconfig-generate-include\n$dbuser='roundcube';\n$basepath='/var/lib/dbconfig-common/"
       "sqlite3/roundcube';\n$dbname='roundcube';\n$dbtype='sqlite3';\n",
       "sqlite3"},
      {"<?php\n$dbtype = \"mysql\";\n", "mysql"},
      {"<?php\n$dbuser='';\n$dbtype='';\n", ""},
      {"<?php\n## $dbtype='mysql';\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(roundcubeDBType(c.file), c.type) << c.file;
}

// Both conditions are needed: the form with status 500 is refused, and so are pages with status
// 200 that show a database error or nginx's default text.
TEST(MailWebmailFiles, OnlyRoundcubesLoginFormCountsAsItsLoginPage) {
  const std::string form = R"(<form id="login-form" name="login-form" method="post"><input name="_user" )"
                           R"(id="rcmloginuser" required size="40" autocapitalize="off" autocomplete="off" type="text">)";
  EXPECT_TRUE(isRoundcubeLogin(200, form));
  EXPECT_FALSE(isRoundcubeLogin(500, form));
  EXPECT_FALSE(isRoundcubeLogin(200, "<h1>DATABASE ERROR: CONNECTION FAILED!</h1>"));
  EXPECT_FALSE(isRoundcubeLogin(200, "<h1>Welcome to nginx!</h1>"));
}

// The < before a path is Dovecot's way of reading a value from a file and has to survive the
// switch. The lines ssl and ssl_min_protocol share the start of the name but stay as they are.
TEST(MailWebmailFiles, DovecotCertLinesAreReplacedWhole) {
  const std::string before = "# x\nssl = required\nssl_cert = </etc/kovra/tls/cert.pem\nssl_key = </etc/kovra/tls/key.pem\n"
                             "ssl_min_protocol = TLSv1.2\n";
  EXPECT_EQ(switchDovecotCert(before, "/le/fullchain.pem", "/le/privkey.pem"),
            "# x\nssl = required\nssl_cert = </le/fullchain.pem\nssl_key = </le/privkey.pem\nssl_min_protocol = TLSv1.2\n");
  // A file without an ssl_key line gets none added, and a last line without a newline stays
  // without one.
  EXPECT_EQ(switchDovecotCert("ssl_cert = <a", "/b", "/c"), "ssl_cert = </b");
}

}  // namespace
}  // namespace hostagent
