// System package checks and upgrades against stand-ins for apt-get and apt
// (never the real ones: they would change this machine); the listing is
// output recorded from apt on Debian 12.
#include "agent/system/apt.h"

#include <thread>

#include "agent/jobs.h"
#include "support/text_writer.h"
#include "system_env.h"

namespace {

using namespace std::chrono_literals;
using system_test::SystemEnv;

using StringWriter = testenv::TextWriter;

// Jobs are started by action name and then polled by id, so these tests see what a caller of the
// agent sees. The environment variables set here point to the recorded listing and to a state
// folder of the test's own; callLines() gives the commands that were run, in order.
class Apt : public SystemEnv {
 protected:
  void SetUp() override {
    SystemEnv::SetUp();
    usePath(true);
    ::mkdir(dir.sub("apt").c_str(), 0755);
    ::setenv("FAKE_APT_LIST", fixture("apt-list-upgradable.txt").c_str(), 1);
    ::setenv("FAKE_APT_STATE", dir.sub("apt").c_str(), 1);
  }
  // The job's final state, waited for.
  agent::Job finished(const std::string& id) {
    agent::Job job;
    // Polls for about 20 seconds, and any status other than "running" counts as final.
    for (int i = 0; i < 1000; ++i) {
      auto r = call("job.get", "{\"id\":\"" + id + "\"}");
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_FALSE(base::json::Unmarshal(r.value.text, job));
      if (job.Status != "running") return job;
      std::this_thread::sleep_for(20ms);
    }
    // A value-returning function cannot use ASSERT, so the failure is recorded and the last state
    // seen is returned; the caller's own status check then fails too.
    ADD_FAILURE() << "job " << id << " still running";
    return job;
  }
  // The action answers with the id of its job and does not wait for the job's end. A reply without
  // "job" gives an empty id.
  std::string started(const std::string& action) {
    auto r = call(action, "");
    EXPECT_FALSE(r.err) << r.err.text();
    std::map<std::string, std::string> reply;
    EXPECT_FALSE(base::json::Unmarshal(r.value.text, reply)) << r.value.text;
    return reply["job"];
  }
};

TEST_F(Apt, RecordedListingOfDebian12) {
  auto pkgs = agent::parseUpgradable(testenv::ReadText(fixture("apt-list-upgradable.txt")));
  ASSERT_EQ(pkgs.size(), 38u);
  // An absent name gives an empty Package, so the comparisons of versions below fail instead of
  // reading past the list.
  auto find = [&](const std::string& name) {
    for (const auto& p : pkgs) {
      if (p.Name == name) return p;
    }
    return agent::Package{};
  };
  EXPECT_EQ(base::json::Marshal(pkgs[0]),
            R"({"name":"appstream","from":"0.16.1-2","to":"0.16.1-2+b1","security":false})");
  EXPECT_EQ(base::json::Marshal(find("apt")), R"({"name":"apt","from":"2.6.1","to":"2.6.2","security":true})");
  // The epoch "1:" belongs to the version and must survive on both sides.
  EXPECT_EQ(base::json::Marshal(find("bsdutils")),
            R"({"name":"bsdutils","from":"1:2.38.1-5+deb12u3","to":"1:2.38.1-5+deb12u4","security":true})");
  EXPECT_TRUE(find("krb5-locales").Security);  // "oldstable,oldstable-security"
  EXPECT_FALSE(find("dpkg").Security);
  EXPECT_EQ(find("ca-certificates").To, "20250419~deb12u2");
}

TEST_F(Apt, ListingLineRules) {
  // Eight lines give five packages. The name ends at the slash, the new version is the next field
  // and the old one stands after "upgradable from:". Dropped are the heading, the line cut off
  // before its old version and the one that says "upgradable to". A line without a suite, such as
  // plain, still counts but is not a security update, and neither is security-tool, where the word
  // is only in the name.
  auto pkgs = agent::parseUpgradable(
      "Listing... Done\n"
      "libssl3/stable-security 3.0.16-1~deb12u1 amd64 [upgradable from: 3.0.15-1~deb12u1]\n"
      "curl/stable 7.88.1-10+deb12u9 amd64 [upgradable from: 7.88.1-10+deb12u8]\n"
      "tzdata/security-updates 2025b amd64 [upgradable from: 2025a]\n"  // "security" only in the suite counts
      "security-tool/stable 2.0 all [upgradable from: 1.0]\n"
      "plain 1.1 all [upgradable from: 1.0]\n"
      "short/stable 1.1 [upgradable from:\n"
      "other/stable 1.1 all [installed,upgradable to: 1.2]\n");
  std::vector<std::string> got;
  for (const auto& p : pkgs) got.push_back(base::json::Marshal(p));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"name":"libssl3","from":"3.0.15-1~deb12u1","to":"3.0.16-1~deb12u1","security":true})",
                     R"({"name":"curl","from":"7.88.1-10+deb12u8","to":"7.88.1-10+deb12u9","security":false})",
                     R"({"name":"tzdata","from":"2025a","to":"2025b","security":true})",
                     R"({"name":"security-tool","from":"1.0","to":"2.0","security":false})",
                     R"({"name":"plain","from":"1.0","to":"1.1","security":false})",
                 }));
}

TEST_F(Apt, CheckRefreshesThenListsInTheCLocale) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);  // apt would answer in German
  // The listing is recognised by English phrases such as "upgradable from", so the German locale
  // set above must not reach apt.
  StringWriter log;
  const base::Time before = base::Time::Now();
  auto r = agent::aptCheck(log);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.Packages.size(), 38u);
  // Written as "not before" so that an equal time passes too, should the clock not have advanced.
  EXPECT_FALSE(r.value.Checked.Before(before));
  EXPECT_EQ(callLines(),
            (std::vector<std::string>{"apt-get -o DPkg::Lock::Timeout=300 update", "apt list --upgradable"}));
  EXPECT_NE(log.text.find("$ apt-get -o DPkg::Lock::Timeout=300 "
                          "update\nHit:1 http://deb.debian.org/debian bookworm InRelease\n"),
            std::string::npos)
      << log.text;
  EXPECT_NE(log.text.find("38 Pakete können aktualisiert werden.\n"), std::string::npos) << log.text;
  EXPECT_EQ(log.text.find("upgradable from"), std::string::npos);  // the listing itself is not logged
}

TEST_F(Apt, AFailedRefreshEndsTheCheckWithTheRunnersText) {
  ::setenv("FAKE_APT_FAIL_UPDATE", "1", 1);
  StringWriter log;
  // The refresh fails first, and the single call expected below shows that no listing was made
  // from stale package data.
  auto r = agent::aptCheck(log);
  ASSERT_TRUE(r.err);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.err.text().rfind("apt-get: ", 0), 0u) << r.err.text();
  EXPECT_NE(r.err.text().find("E: Failed to fetch"), std::string::npos) << r.err.text();
  EXPECT_EQ(callLines(), std::vector<std::string>{"apt-get -o DPkg::Lock::Timeout=300 update"});
}

TEST_F(Apt, UpgradeThenWhatIsStillUpgradable) {
  StringWriter log;
  auto r = agent::aptUpgrade(log, 60s);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(r.value.Packages.empty());
  // An empty list must be written as [] and not as null. The prefix stops before the value of
  // reboot_required, which this test leaves open.
  EXPECT_EQ(base::json::Marshal(r.value).rfind(R"({"packages":[],"reboot_required":)", 0), 0u);
  // The listing comes last because the result reports what remains after the upgrade. With confdef
  // and confold dpkg settles changed configuration files by itself, taking its default or else
  // keeping the old file, so no question holds up the job.
  EXPECT_EQ(callLines(),
            (std::vector<std::string>{
                "apt-get -o DPkg::Lock::Timeout=300 update",
                "apt-get -o DPkg::Lock::Timeout=300 "
                "-y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold upgrade",
                "apt list --upgradable"}));
  EXPECT_NE(log.text.find("0 Pakete können aktualisiert werden.\n"), std::string::npos) << log.text;
}

TEST_F(Apt, AnUpgradeEndedByTheTimeLimitSaysDpkgNeedsFinishing) {
  ::setenv("FAKE_APT_UPGRADE_SLEEP", "30", 1);
  StringWriter log;
  auto r = agent::aptUpgrade(log, 1500ms);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text().rfind("apt-get: ", 0), 0u) << r.err.text();
  EXPECT_NE(r.err.text().find("„dpkg --configure -a“"), std::string::npos) << r.err.text();
  EXPECT_EQ(callLines().size(), 2u);  // nothing listed after a broken upgrade

  // An upgrade that failed by itself has dpkg's own words and no such note.
  ::unsetenv("FAKE_APT_UPGRADE_SLEEP");
  ::setenv("FAKE_APT_FAIL_UPGRADE", "1", 1);
  // Same call with ample time: the error now comes from the program, so advice about an
  // interrupted run would mislead.
  r = agent::aptUpgrade(log, 60s);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("E: Sub-process /usr/bin/dpkg returned an error code (1)"), std::string::npos);
  EXPECT_EQ(r.err.text().find("dpkg --configure -a"), std::string::npos) << r.err.text();
  ::unsetenv("FAKE_APT_FAIL_UPGRADE");
}

TEST_F(Apt, OneJobBodyAtATime) {
  ::setenv("FAKE_APT_UPDATE_SLEEP", "1", 1);
  const std::string check = started("apt.check");
  // The check's body has the lock once its refresh has begun (it takes a second).
  for (int i = 0; i < 500 && callLines().empty(); ++i) std::this_thread::sleep_for(10ms);
  const std::string upgrade = started("apt.upgrade");
  // Both jobs exist at once, the upgrade waiting for the check's body.
  auto listed = call("job.list");
  // A job that waits for its turn is also reported as "running"; there is no separate status for
  // waiting here.
  EXPECT_NE(listed.value.text.find("\"id\":\"" + check + "\",\"type\":\"apt.check\",\"title\":\"Paketquellen prüfen\",\"status\":\"running\""),
            std::string::npos)
      << listed.value.text;
  EXPECT_NE(listed.value.text.find("\"id\":\"" + upgrade + "\",\"type\":\"apt.upgrade\",\"title\":\"Systempakete aktualisieren\",\"status\":\"running\""),
            std::string::npos)
      << listed.value.text;
  EXPECT_EQ(finished(check).Status, "done");
  EXPECT_EQ(finished(upgrade).Status, "done");
  // The order proves the exclusion: the check's two calls come before the upgrade's three. Had the
  // upgrade not waited, its own update would have been logged during the check's one-second
  // refresh, ahead of the first listing.
  EXPECT_EQ(callLines(),
            (std::vector<std::string>{
                "apt-get -o DPkg::Lock::Timeout=300 update",
                "apt list --upgradable",
                "apt-get -o DPkg::Lock::Timeout=300 update",
                "apt-get -o DPkg::Lock::Timeout=300 "
                "-y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold upgrade",
                "apt list --upgradable"}));
}

TEST_F(Apt, JobsEndWithTheirResultOrTheError) {
  agent::Job job = finished(started("apt.check"));
  ASSERT_EQ(job.Status, "done");
  agent::AptResult result;
  ASSERT_FALSE(base::json::Unmarshal(job.Result.text, result));
  EXPECT_EQ(result.Packages.size(), 38u);
  EXPECT_NE(job.Log.find("38 Pakete können aktualisiert werden."), std::string::npos);

  ::setenv("FAKE_APT_FAIL_UPDATE", "1", 1);
  // The refresh is the upgrade's first step, so its failure ends the whole job, with the runner's
  // text as the error and no result.
  job = finished(started("apt.upgrade"));
  EXPECT_EQ(job.Status, "failed");
  EXPECT_EQ(job.Error.rfind("apt-get: ", 0), 0u) << job.Error;
  EXPECT_TRUE(job.Result.empty());
}

TEST_F(Apt, TestModeRunsNoAptCommand) {
  testMode(true);
  for (const char* action : {"apt.check", "apt.upgrade"}) {
    agent::Job job = finished(started(action));
    ASSERT_EQ(job.Status, "done") << action;
    agent::AptResult result;
    ASSERT_FALSE(base::json::Unmarshal(job.Result.text, result));
    // Both actions answer with the same fixed two packages, so even the upgrade reports them as
    // still upgradable.
    EXPECT_EQ(base::json::Marshal(result.Packages),
              R"([{"name":"openssl","from":"3.0.15-1","to":"3.0.16-1","security":true},)"
              R"({"name":"nginx","from":"1.22.1-9","to":"1.22.1-9+deb12u1","security":false}])")
        << action;
    EXPECT_FALSE(result.RebootRequired);
    EXPECT_EQ(job.Log.find("Pakete können"), std::string::npos) << job.Log;
  }
  // Checked once after the loop, so it covers both actions.
  EXPECT_TRUE(callLines().empty());
}

}  // namespace
