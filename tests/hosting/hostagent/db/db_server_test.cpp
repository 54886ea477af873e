// The database server's status and setup job in test mode: the sample
// status, and the job's steps in their order without touching the system.
#include "hosting/hostagent/db/db_server.h"

#include <gtest/gtest.h>

#include "base/files.h"

#include "base/json.h"
#include "hosting/hostagent/db/fake_client.h"
#include "hosting/hostagent/hostagent_env.h"
#include "support/text_writer.h"

namespace hostagent {
namespace {

// A file with its folders.
void put(const std::string& path, const std::string& content) {
  // ASSERT returns from this helper only; the calling test goes on and is marked as failed.
  ASSERT_FALSE(base::MkdirAll(base::Dir(path), 0755));
  testenv::WriteText(path, content);
}

// Points PANEL_OPT at an empty temporary folder, so no recorded phpMyAdmin version from the
// machine can influence the status. The base fixture is set up first and torn down last, around
// the variables added here. PANEL_TEST_PMA is removed in TearDown because a test may leave it set.
class DBServer : public hostagent_test::TestMode {
 protected:
  void SetUp() override {
    TestMode::SetUp();
    ::setenv("PANEL_OPT", dir.sub("opt").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PANEL_OPT");
    ::unsetenv("PANEL_TEST_PMA");
    TestMode::TearDown();
  }
  testenv::TempDir dir;
};

using Log = testenv::TextWriter;

TEST_F(DBServer, SampleStatusWithAndWithoutPhpMyAdmin) {
  // Compares the complete JSON, which fixes key names, their order and the fact that pma_latest is
  // left out as long as it has no value.
  EXPECT_EQ(base::json::Marshal(dbStatus()),
            R"({"installed":true,"running":true,"version":"10.11.11-MariaDB","pma":false,"pma_version":"","port":8444})");
  ::setenv("PANEL_TEST_PMA", "1", 1);
  EXPECT_EQ(base::json::Marshal(dbStatus()),
            R"({"installed":true,"running":true,"version":"10.11.11-MariaDB","pma":true,"pma_version":"5.2.2","port":8444})");
  ::setenv("PANEL_TEST_PMA", "yes", 1);
  EXPECT_FALSE(dbStatus().PMA) << "only the value 1 counts";
  // PANEL_TEST_PMA still holds "yes", which does not count, so the version file alone turns the
  // answer to true.
  put(dir.sub("opt/phpmyadmin/.installed-version"), "5.2.1\n");
  EXPECT_TRUE(dbStatus().PMA) << "a recorded version counts in test mode";
  DBStatus newer;
  newer.PMALatest = "5.2.3";
  EXPECT_NE(base::json::Marshal(newer).find(R"("pma_latest":"5.2.3")"), std::string::npos);
}

TEST_F(DBServer, SetupRunsItsStepsInOrderAndChangesNothing) {
  Log log;
  testing::internal::CaptureStderr();
  // Two outputs are involved: the job's progress goes to the log passed in, while the file changes
  // that test mode holds back are reported on stderr.
  auto st = setupDBServer(log);
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.err) << st.err.text();
  EXPECT_TRUE(st.value.Running);
  // Both PHP services are reloaded because the job touches both: 8.2 loses its pool file and 8.3
  // receives one. The configuration tests come before the reloads, so a broken file is noticed
  // before a service reads it.
  const std::vector<std::string> steps = {
      "$ apt-get -o DPkg::Lock::Timeout=300 update -q\n",
      "$ apt-get -o DPkg::Lock::Timeout=300 install -y -q php-mysql php-mbstring php-xml php-zip php-gd php-curl\n",
      "$ systemctl enable --now mariadb\n",
      "Lade phpMyAdmin 5.2.2 (files.phpmyadmin.net) …\n",
      "$ php-fpm8.3 -t\n",
      "$ nginx -t\n",
      "$ systemctl reload php8.2-fpm\n",
      "$ systemctl reload php8.3-fpm\n",
      "$ systemctl reload nginx\n",
      "phpMyAdmin 5.2.2 ist erreichbar unter https://<server>:8444\n",
  };
  // Each search starts where the previous match ended, so a step logged too early is not found.
  // Other output between the steps is allowed.
  size_t at = 0;
  for (const auto& step : steps) {
    const size_t found = log.text.find(step, at);
    // Fatal because the position is used for the next search; continuing from npos would wrap
    // around and report misleading follow-up failures.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "in\n" << log.text;
    at = found + step.size();
  }
  EXPECT_EQ(log.text.find("Installiere MariaDB"), std::string::npos) << "installed in test mode";
  EXPECT_EQ(log.text.find("Adminer"), std::string::npos);
  // The pool goes to the newest version; the other version's copy is removed.
  EXPECT_NE(logged.find("[test] lösche /etc/php/8.2/fpm/pool.d/kovra-pma.conf"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[test] schreibe /etc/php/8.3/fpm/pool.d/kovra-pma.conf"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[test] schreibe /etc/nginx/sites-available/kovra-pma.conf"), std::string::npos) << logged;
  // The clean-up of other versions must spare the pool just written for the newest one.
  EXPECT_EQ(logged.find("[test] lösche /etc/php/8.3/fpm/pool.d/kovra-pma.conf"), std::string::npos) << logged;
}

TEST(DBServerFiles, PoolAndSiteServeTheInstallationOnly) {
  // Both builders work from their arguments alone, so this test needs no fixture. The searched
  // texts include the line breaks, which makes them match whole lines and not parts of longer
  // ones.
  const std::string pool = pmaPool("/opt/kovra/phpmyadmin");
  EXPECT_NE(pool.find("\n[kovra-pma]\n"), std::string::npos);
  EXPECT_NE(pool.find("\nphp_admin_value[open_basedir] = /opt/kovra/phpmyadmin/:/tmp/:/usr/share/php/\n"),
            std::string::npos);
  EXPECT_NE(pool.find("\nphp_admin_value[session.save_path] = /opt/kovra/phpmyadmin/tmp\n"), std::string::npos);
  const std::string site = pmaSite("/etc/kovra", "/opt/kovra/phpmyadmin", 8444);
  // rfind with position 0 matches at the very start only, so the marker line has to come first in
  // the file.
  EXPECT_EQ(site.rfind("# verwaltet von kovra – phpMyAdmin\nserver {\n    listen 8444 ssl;\n", 0), 0u) << site;
  EXPECT_NE(site.find("\n    ssl_certificate /etc/kovra/tls/cert.pem;\n    ssl_certificate_key /etc/kovra/tls/key.pem;\n"),
            std::string::npos);
  EXPECT_NE(site.find("config\\.inc\\.php|\\.installed-version) { deny all; }\n"), std::string::npos);
  EXPECT_NE(site.find("fastcgi_pass unix:/run/php/kovra-pma.sock;"), std::string::npos);
}

// Out of test mode with a stand-in client: the status asks the client for
// the version only while the server runs.
class DBServerStatus : public hostagent_test::FakeClient {};

// Takes two statuses that differ just in whether mariadb is listed as active, then counts the
// queries sent.
TEST_F(DBServerStatus, VersionOnlyWhileRunning) {
  testenv::TempDir opt;
  ::setenv("PANEL_OPT", opt.path().c_str(), 1);
  ::setenv("FAKE_SQL_VERSION", "10.11.6-MariaDB-0+deb12u1", 1);
  ::setenv("FAKE_SYSTEMCTL_ACTIVE", "nginx mariadb", 1);
  const std::string fakes = testenv::SourceDir() + "/tests/fakes";
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // PATH.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (fakes + ":" + path).c_str(), 1);
  DBStatus on = dbStatus();
  ::setenv("FAKE_SYSTEMCTL_ACTIVE", "nginx", 1);
  // Both statuses are taken before PATH and the variables are restored, and the checks come after
  // that, so a failing one leaves no changed environment behind.
  DBStatus off = dbStatus();
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("FAKE_SYSTEMCTL_ACTIVE");
  ::unsetenv("PANEL_OPT");
  EXPECT_TRUE(on.Running);
  EXPECT_EQ(on.Version, "10.11.6-MariaDB-0+deb12u1");
  EXPECT_FALSE(on.PMA);
  EXPECT_FALSE(off.Running);
  EXPECT_EQ(off.Version, "");
  // One query for two statuses: the running server was asked for its version, the stopped one was
  // not.
  EXPECT_EQ(sql().size(), 1u);
}

}  // namespace
}  // namespace hostagent
