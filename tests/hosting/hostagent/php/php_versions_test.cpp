// php.list, php.repo, php.install and php.remove in test mode: the replies,
// the refusals before any job, and what the jobs would run.
#include "hosting/hostagent/php/php_versions.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "hosting/hostagent/init.h"
#include "hosting/hostagent/os_id.h"
#include "hosting/hostagent/dryrun_actions.h"
#include "support/testenv.h"

namespace {

namespace json = base::json;

using hostagent_test::callAction;

// Runs the PHP version actions from call to finished job in test mode. runJob captures stderr,
// starts the action, takes the job id from the reply, waits for the end and returns the job with
// the log of the whole run. The tests steer the simulated system through the environment:
// PANEL_TEST_REPO makes the archive count as configured, PANEL_TEST_REPO_UNSUPPORTED makes it
// count as not available here. A variable stays set for the rest of its test, so the order of the
// setenv calls is part of the scenario.
class PHPVersionActions : public hostagent_test::DryRunActions {
 protected:
  // Starts a job through the action and waits for its end; the agent's own
  // log of the whole run comes back too.
  std::pair<agent::Job, std::string> runJob(const std::string& action, const std::string& params) {
    testing::internal::CaptureStderr();
    agent::Job job;
    auto r = callAction(action, params);
    // A refusal comes back in job.Error like the error of a failed job, so callers read one field
    // for both. The capture must be ended on this path as well, or the next runJob in the same
    // test could not start its own.
    if (r.err) {
      job.Error = r.err.text();
      return {job, testing::internal::GetCapturedStderr()};
    }
    json::Object o;
    std::string id;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_FALSE(json::Unmarshal(r.value.text, o) || json::Unmarshal(o.members()["job"].text, id)) << r.value.text;
    job = hostagent_test::waitJob(id);
    return {job, testing::internal::GetCapturedStderr()};
  }

  static std::string osText() {
    // The name comes from the machine the tests run on, so expected messages are built with it
    // instead of naming one distribution.
    const hostagent::OSID id = hostagent::osID();
    return hostagent::osName(id.ID, id.Codename);
  }
};

TEST_F(PHPVersionActions, ListReportsVersionsArchiveAndSystem) {
  auto plain = callAction("php.list", "");
  ASSERT_FALSE(plain.err) << plain.err.text();
  // The whole reply is compared, which pins the order of the members too. Marshal adds the quotes
  // around the system name.
  EXPECT_EQ(plain.value.text, R"({"installed":[{"version":"8.2","active":true},{"version":"8.3","active":true}],)"
                              R"("available":["8.2"],"repo":false,"repo_supported":true,"os":)" +
                                  json::Marshal(osText()) + "}");

  ::setenv("PANEL_TEST_REPO_UNSUPPORTED", "1", 1);
  EXPECT_NE(callAction("php.list", "").value.text.find(R"("repo":false,"repo_supported":false,"os":)"), std::string::npos);

  // With the archive the system questions are not asked.
  ::setenv("PANEL_TEST_REPO", "1", 1);
  // "repo_supported" and "os" are missing from this reply altogether, and the offer grows from 8.2
  // alone to seven versions.
  EXPECT_EQ(callAction("php.list", "").value.text,
            R"({"installed":[{"version":"8.2","active":true},{"version":"8.3","active":true}],)"
            R"("available":["7.4","8.0","8.1","8.2","8.3","8.4","8.5"],"repo":true})");
}

TEST_F(PHPVersionActions, InstallRunsTheWholeVersion) {
  // No minor number, a well-formed version that is still refused, a trailing blank and extra text
  // behind the version. The error comes from the call itself, so no job was started.
  for (const char* bad : {R"({"version":"8"})", R"({"version":"4.4"})", R"({"version":"8.2 "})", R"({"version":"8.2;ls"})"}) {
    EXPECT_EQ(callAction("php.install", bad).err.text(), "ungültige PHP-Version") << bad;
  }
  // The member name in capitals shows that parameter names are matched without regard to case.
  auto [job, logged] = runJob("php.install", R"({"VERSION":"8.2"})");
  EXPECT_EQ(job.Status, "done") << job.Error << job.Log;
  EXPECT_EQ(job.Type, "php.install");
  EXPECT_EQ(job.Title, "PHP 8.2 installieren");
  EXPECT_EQ(job.Result.text, R"({"version":"8.2"})");
  // The newline after opcache closes the list, so an added package would break the match. imagick
  // and redis are expected in a second apt-get call.
  EXPECT_NE(logged.find("[test] apt-get -o DPkg::Lock::Timeout=300 "
                        "install -y -q php8.2-fpm php8.2-cli php8.2-common php8.2-mysql php8.2-curl "
                        "php8.2-gd php8.2-mbstring php8.2-xml php8.2-zip php8.2-intl php8.2-bcmath php8.2-soap "
                        "php8.2-opcache\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("[test] apt-get -o DPkg::Lock::Timeout=300 "
                        "install -y -q php8.2-imagick php8.2-redis\n"), std::string::npos);
  EXPECT_NE(logged.find("[test] systemctl enable --now php8.2-fpm\n"), std::string::npos);
  EXPECT_EQ(logged.find("lade"), std::string::npos) << "an offered version leaves the sources alone";
  EXPECT_EQ(logged.find("sources.list.d"), std::string::npos) << logged;
}

TEST_F(PHPVersionActions, InstallOfAVersionTheSourcesLack) {
  // The archive is tried first; without it the version stays out of reach.
  auto [noArchive, logged] = runJob("php.install", R"({"version":"8.3"})");
  // The sample system offers 8.2 alone, so the job turns to the archive and fails once 8.3 is
  // still not on offer.
  EXPECT_EQ(noArchive.Status, "failed");
  const hostagent::OSID id = hostagent::osID();
  // On other systems the message differs, so there just the failed status and the missing install
  // command are checked.
  if (id.ID == "debian" || id.ID == "ubuntu") {
    EXPECT_EQ(noArchive.Error, "PHP 8.3 ist für dieses System nicht verfügbar") << noArchive.Log;
    EXPECT_NE(noArchive.Log.find("Richte das PHP-Repository für " + osText() + " ein …\n"), std::string::npos);
  }
  EXPECT_EQ(logged.find("apt-get -o DPkg::Lock::Timeout=300 install -y -q php8.3-fpm"), std::string::npos) << logged;

  ::setenv("PANEL_TEST_REPO_UNSUPPORTED", "1", 1);
  auto [unsupported, quiet] = runJob("php.install", R"({"version":"8.3"})");
  // This message gives the reason and lists in brackets what the system itself offers.
  EXPECT_EQ(unsupported.Error, "das PHP-Repository von Kopa unterstützt " + osText() +
                                   " noch nicht – verfügbar sind nur die PHP-Versionen des Systems (8.2)");
  EXPECT_EQ(quiet.find("[test]"), std::string::npos) << "nothing changed: " << quiet;

  ::setenv("PANEL_TEST_REPO", "1", 1);
  // PANEL_TEST_REPO_UNSUPPORTED is still set here; a configured archive takes precedence over it.
  auto [offered, withArchive] = runJob("php.install", R"({"version":"8.5"})");
  EXPECT_EQ(offered.Status, "done") << offered.Error;
  // 9.1 passes the format check, unlike "8" above, so the complaint is about availability and not
  // about an invalid version.
  auto [beyond, _] = runJob("php.install", R"({"version":"9.1"})");
  EXPECT_EQ(beyond.Error, "PHP 9.1 ist für dieses System nicht verfügbar");
}

TEST_F(PHPVersionActions, RemovePurgesThePackagesAndTheirConfiguration) {
  // Malformed, empty and missing versions are reported as not installed; php.remove has no message
  // of its own for the format.
  for (const char* bad : {R"({"version":"7.4"})", R"({"version":"8"})", R"({"version":""})", R"({})"}) {
    EXPECT_EQ(callAction("php.remove", bad).err.text(), "PHP-Version ist nicht installiert") << bad;
  }
  auto [job, logged] = runJob("php.remove", R"({"version":"8.3"})");
  EXPECT_EQ(job.Status, "done") << job.Error;
  EXPECT_EQ(job.Title, "PHP 8.3 entfernen");
  EXPECT_TRUE(job.Result.isNull()) << job.Result.text;
  // The search ends after the options, so the packages listed behind them can change without
  // breaking it.
  EXPECT_NE(logged.find("[test] apt-get -o DPkg::Lock::Timeout=300 remove --purge -y -q "), std::string::npos) << logged;
  EXPECT_NE(logged.find(" php8.3-fpm\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[test] lösche /etc/php/8.3/fpm/conf.d/99-kovra.ini\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[test] lösche /etc/php/8.3/cli/conf.d/99-kovra.ini\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[test] räume /etc/php/8.3 auf\n"), std::string::npos) << logged;
}

TEST_F(PHPVersionActions, RepoJob) {
  ::setenv("PANEL_TEST_REPO_UNSUPPORTED", "1", 1);
  auto [unsupported, quiet] = runJob("php.repo", "{}");
  EXPECT_EQ(unsupported.Status, "failed");
  EXPECT_EQ(unsupported.Title, "PHP-Repository einrichten");
  // rfind with position 0 is a test for the beginning of the text; what follows depends on the
  // system's name.
  EXPECT_EQ(unsupported.Error.rfind("das PHP-Repository von Kopa unterstützt ", 0), 0u) << unsupported.Error;
  EXPECT_EQ(quiet.find("[test]"), std::string::npos) << quiet;

  ::setenv("PANEL_TEST_REPO", "1", 1);
  // Empty parameters are accepted just like the "{}" above.
  auto [configured, logged] = runJob("php.repo", "");
  EXPECT_EQ(configured.Status, "done") << configured.Error;
  EXPECT_EQ(logged.find("[test]"), std::string::npos) << "already configured: nothing runs";
}

}  // namespace
