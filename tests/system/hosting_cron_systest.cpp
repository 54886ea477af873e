// Cron jobs through the panel's HTTP interface with the real agent as root
// and Debian's cron daemon: a job runs at its minute as the site's user in
// the site's folder with the site's PHP and its output lands in the site's
// log, a disabled job does not run, a job runs on demand, its log rotates
// with the real logrotate, and deleting the site removes file and scripts.
// The wrappers are readable by the site's group alone, not by another
// site's user, also those an earlier build left, from the agent's next start.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/identity.h"
#include "base/json.h"
#include "base/text.h"
#include "hosting/hostagent/sites/pages.h"
#include "support/machine.h"
#include "support/panel_process.h"
#include "support/stack.h"

namespace {

using systest::WaitFor;
using systest::WebServers;

const char* const kCronUser = "w_kovra_cron_test";
const char* const kCronSite = "kovra-cron.test";
// A second site, whose user must not read the first one's jobs.
const char* const kOtherUser = "w_kovra_cron_other_test";
const char* const kOtherSite = "kovra-cron-other.test";
constexpr const char* kCronPid = "/run/crond.pid";

// cron reads /etc/crontab and every file of /etc/cron.d; in a mount
// namespace of its own it sees the machine's files as empty devices (which
// it passes over) and only the panel's, so the suite runs none of the
// machine's jobs. Files the agent writes later show up as usual.
const char* const kCronStart =
    "for f in /etc/crontab /etc/cron.d/*; do case \"$f\" in /etc/cron.d/kovra-*) ;; *) "
    "[ -f \"$f\" ] && mount --bind /dev/null \"$f\";; esac; done; exec cron -f";

class CronSystem : public systest::StackTest<CronSystem> {
 protected:
  static void SetUpTestSuite() {
    stack = systest::Stack::Open(
        {.asRoot = "drives the machine's cron, nginx and PHP-FPM",
         .tools = {"cron", "unshare", "php8.2", "logrotate", "useradd", "runuser"}},
        systest::kWeb, {kCronUser, kOtherUser}, [](systest::Stack& s) -> std::string {
          s.snap().keepTree("/etc/cron.d");
          s.snap().keep(kCronPid);
          if (base::Error e = s.ownServer().start(
                  "unshare", {"--mount", "--propagation", "private", "--", "sh", "-c", kCronStart}, kCronPid)) {
            return "cron does not start (another one running?): " + e.text();
          }
          s.startPanel();
          return "";
        });
  }

  static std::string logOf(const std::string& id) { return stack->www() + "/" + kCronSite + "/logs/cron-" + id + ".log"; }

  static std::string member(const std::string& body, const std::string& name) {
    base::json::Object o;
    if (base::json::Unmarshal(body, o) || !o.has(name)) return "";
    std::string v;
    if (base::json::Unmarshal(o.members().at(name).text, v)) return o.members().at(name).text;
    return v;
  }

  // The id of a new job.
  static std::string addJob(testenv::HttpClient& c, const std::string& body) {
    auto r = c.post(std::string("/api/domains/") + kCronSite + "/cron", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return member(r.body, "id");
  }

  // Runs a job at once through the interface and waits for the agent's job.
  static std::string runNow(testenv::HttpClient& c, const std::string& id) {
    auto r = c.post(std::string("/api/domains/") + kCronSite + "/cron/" + id + "/run", "{}");
    EXPECT_EQ(r.status, 202) << r.body;
    const std::string job = member(r.body, "job");
    std::string status;
    EXPECT_TRUE(WaitFor(
        [&] {
          status = member(c.get("/api/jobs/" + job).body, "status");
          return !status.empty() && status != "running";
        },
        std::chrono::seconds(60)));
    return status;
  }

  static std::string scriptOf(const std::string& id) {
    return stack->panel().dir().sub("opt/cron") + "/kovra_cron_test--" + id + ".sh";
  }

  // A wrapper belongs to root and the site's group, which alone may read
  // and run it.
  static std::string wrapperOwner(const std::string& id) {
    auto owner = systest::OwnerOf(scriptOf(id));
    if (!owner) return "missing";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(owner->mode));
    return owner->user + ":" + owner->group + " " + mode;
  }

  static std::vector<std::string> scriptsOfSite() {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(stack->panel().dir().sub("opt/cron").c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name).rfind("kovra_cron_test--", 0) == 0) names.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    return names;
  }
};

TEST_F(CronSystem, JobsRunByCronAndOnDemandAsTheSiteUserAndGoWithTheSite) {
  auto c = stack->panel().loggedIn();
  int ready = WebServers::fpmReadyCount();
  ASSERT_EQ(c->post("/api/domains", std::string(R"({"domain":")") + kCronSite + R"(","php":"8.2"})").status, 201);
  ASSERT_TRUE(WebServers::waitFpmReady(ready));
  ready = WebServers::fpmReadyCount();
  ASSERT_EQ(c->post("/api/domains", std::string(R"({"domain":")") + kOtherSite + R"(","php":"8.2"})").status, 201);
  ASSERT_TRUE(WebServers::waitFpmReady(ready));
  const std::string root = stack->www() + "/" + kCronSite;

  // The disabled job first: once cron has run the other, it has read both.
  const std::string off = addJob(*c, R"({"schedule":"* * * * *","type":"cmd","command":"echo darf-nicht-laufen","enabled":false})");
  // Due at the next minute (or the one after, when this one is nearly over).
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const int minute = (local.tm_min + (local.tm_sec >= 50 ? 2 : 1)) % 60;
  const std::string on = addJob(*c, R"({"schedule":")" + std::to_string(minute) +
                                        R"( * * * *","type":"cmd","command":"echo \"lauf $(id -un) $(pwd) $(php -r 'echo PHP_MAJOR_VERSION.\".\".PHP_MINOR_VERSION;')\"","enabled":true})");
  ASSERT_FALSE(on.empty());
  const std::string file = "/etc/cron.d/kovra-kovra_cron_test";
  auto owner = systest::OwnerOf(file);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->user + ":" + owner->group, "root:root");
  EXPECT_EQ(owner->mode, 0644u);
  EXPECT_NE(testenv::ReadText(file).find("# deaktiviert: * * * * * w_kovra_cron_test "), std::string::npos)
      << testenv::ReadText(file);
  // The commands are the site's own: its user runs them, no other local user reads them.
  const std::string site = std::string("root:") + kCronUser + " 750";
  EXPECT_EQ(wrapperOwner(on), site);
  EXPECT_EQ(wrapperOwner(off), site);
  const systest::Ran read = systest::RunTool("runuser", {"-u", kOtherUser, "--", "cat", scriptOf(on)});
  EXPECT_NE(read.status, 0) << read.output;
  EXPECT_EQ(read.output.find("lauf"), std::string::npos) << read.output;
  EXPECT_EQ(systest::RunTool("runuser", {"-u", kCronUser, "--", "cat", scriptOf(on)}).status, 0);

  // The wrappers as an earlier build of the same level left them, readable
  // by every local user, and a store that has rendered the jobs at this
  // level: the new build's start mends them, though the level says nothing
  // changed.
  auto& panel = stack->panel();
  ASSERT_TRUE(WaitFor([&] { return panel.stored().Settings["crons_level"] == base::BuildLevel; }))
      << panel.serveLog();
  for (const std::string& id : {on, off}) {
    ASSERT_EQ(::chown(scriptOf(id).c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(scriptOf(id).c_str(), 0755), 0);
  }
  panel.stopServe();
  panel.agent().stop();
  panel.agent().start();
  panel.startServe();
  c = panel.loggedIn();
  // The agent mends beside serving; it says so once it has.
  ASSERT_TRUE(WaitFor([&] {
    return panel.agent().logText().find("Cronjob-Skripte: Besitzer und Rechte von 2 Skript(en) angepasst") !=
           std::string::npos;
  })) << panel.agent().logText();
  EXPECT_EQ(wrapperOwner(on), site);
  EXPECT_EQ(wrapperOwner(off), site);
  EXPECT_NE(systest::RunTool("runuser", {"-u", kOtherUser, "--", "cat", scriptOf(on)}).status, 0);
  EXPECT_EQ(panel.stored().Settings["crons_level"], base::BuildLevel);

  // One left so after that start is mended by the site's next change.
  ASSERT_EQ(::chown(scriptOf(off).c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(scriptOf(off).c_str(), 0755), 0);

  const std::string expected = "lauf " + std::string(kCronUser) + " " + root + " 8.2\n";
  ASSERT_TRUE(WaitFor([&] { return testenv::ReadText(logOf(on)).find("Ende (Status 0)") != std::string::npos; },
                      std::chrono::seconds(130)))
      << "cron did not run the job: " << testenv::ReadText(file);
  const std::string out = testenv::ReadText(logOf(on));
  EXPECT_NE(out.find(" Start\n" + expected), std::string::npos) << out;
  EXPECT_EQ(systest::OwnerOf(logOf(on))->user, kCronUser);
  EXPECT_FALSE(base::FileExists(logOf(off))) << testenv::ReadText(logOf(off));

  auto shown = c->get(std::string("/api/domains/") + kCronSite + "/cron/" + on + "/log");
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(member(shown.body, "log").find(expected.substr(0, expected.size() - 1)), std::string::npos) << shown.body;
  EXPECT_FALSE(member(shown.body, "modified").empty()) << shown.body;

  // A PHP script of the site, run at once (a disabled job runs this way too).
  testenv::WriteText(root + "/public/aufgabe.php",
                     "<?php echo 'php-lauf ', posix_getpwuid(posix_geteuid())['name'], ' ', $argv[1], \"\\n\";");
  const std::string php = addJob(*c, R"({"schedule":"@yearly","type":"php","command":"php8.2 )" + root +
                                         R"(/public/aufgabe.php erster","enabled":false})");
  EXPECT_EQ(runNow(*c, php), "done");
  EXPECT_EQ(wrapperOwner(off), site);
  EXPECT_EQ(wrapperOwner(php), site);
  EXPECT_NE(testenv::ReadText(logOf(php)).find("php-lauf " + std::string(kCronUser) + " erster\n"), std::string::npos)
      << testenv::ReadText(logOf(php));

  // The job logs rotate with the panel's rotation file, copied and emptied
  // in place, so the next run goes on writing into the user's own file.
  const std::string conf = stack->scratch().sub("cron-rotate.conf"), state = stack->scratch().sub("cron-rotate.state");
  testenv::WriteText(conf, base::ReplaceAll(hostagent::logrotateCron(), "/var/www/", stack->www() + "/"));
  systest::Ran rotated = systest::RunTool("logrotate", {"-f", "-s", state, conf});
  EXPECT_EQ(rotated.status, 0) << rotated.output;
  EXPECT_NE(testenv::ReadText(logOf(on) + ".1").find(expected), std::string::npos);
  EXPECT_EQ(testenv::ReadText(logOf(on)), "");
  EXPECT_EQ(systest::OwnerOf(logOf(on))->user, kCronUser);
  EXPECT_EQ(runNow(*c, on), "done");
  EXPECT_NE(testenv::ReadText(logOf(on)).find(expected), std::string::npos) << testenv::ReadText(logOf(on));

  EXPECT_EQ(scriptsOfSite().size(), 3u);
  ASSERT_EQ(c->request("DELETE", std::string("/api/domains/") + kCronSite, "", {}).status, 200);
  EXPECT_FALSE(systest::OwnerOf(file)) << "the site's cron file is still there";
  EXPECT_TRUE(scriptsOfSite().empty());
  EXPECT_EQ(c->request("DELETE", std::string("/api/domains/") + kOtherSite, "", {}).status, 200);
}

}  // namespace
