// What a site's job list becomes: the wrapper scripts, the cron file, and
// cron.apply in test mode (which files it would write and remove).
#include "hosting/hostagent/cron/cron_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/cron/cron_mend.h"
#include "hosting/hostagent/init.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "support/agent_call.h"
#include "support/testenv.h"

namespace {

using hostagent::CronJob;

class CronFiles : public ::testing::Test {
 protected:
  // The folders under www and opt are temporary, but the cron file has a fixed path in
  // /etc/cron.d. Test mode is what keeps that one from being written.
  void SetUp() override {
    ::setenv("PANEL_DRYRUN", "1", 1);
    ::setenv("PANEL_WWW", dir.sub("www").c_str(), 1);
    ::setenv("PANEL_OPT", dir.sub("opt").c_str(), 1);
    hostagent::Init();
  }
  // Some tests replace these values with fixed paths of their own; unsetting them here clears
  // those too.
  void TearDown() override {
    ::unsetenv("PANEL_DRYRUN");
    ::unsetenv("PANEL_WWW");
    ::unsetenv("PANEL_OPT");
  }
  // cron.apply with the agent's log of it.
  std::pair<base::Error, std::string> apply(const std::string& params) {
    // The log is read as soon as the call returns, so the work has to be finished within the call.
    // Fetching the text also ends the capture, which lets a test call apply several times in a
    // row.
    testing::internal::CaptureStderr();
    auto r = testenv::callAction("cron.apply", params);
    return {r.err, testing::internal::GetCapturedStderr()};
  }
  testenv::TempDir dir;
};

TEST_F(CronFiles, PathsOfASite) {
  // Dots and hyphens both become underscores. A key therefore holds no hyphen, and the "--" in a
  // script name clearly separates the key from the job's id.
  EXPECT_EQ(hostagent::domainKey("my-shop.example.de"), "my_shop_example_de");
  EXPECT_EQ(hostagent::cronDir(), dir.sub("opt/cron"));
  EXPECT_EQ(hostagent::cronScript("my-shop.de", "abc123"), dir.sub("opt/cron/my_shop_de--abc123.sh"));
  // The log lies in the site's own folder, which carries the real domain and not the key.
  EXPECT_EQ(hostagent::cronLog("my-shop.de", "abc123"), dir.sub("www/my-shop.de/logs/cron-abc123.log"));
  EXPECT_EQ(hostagent::cronFile("my-shop.de"), "/etc/cron.d/kovra-my_shop_de");
  EXPECT_EQ(hostagent::phpBinDir("8.3"), dir.sub("opt/php/8.3"));
  ::setenv("PANEL_OPT", "/opt//k/", 1);
  // Doubled and trailing slashes in the setting are cleaned up, so "/opt//k/" gives "/opt/k/cron".
  // The new value takes effect without another Init.
  EXPECT_EQ(hostagent::cronScript("a.de", "abc123"), "/opt/k/cron/a_de--abc123.sh");
}

TEST_F(CronFiles, ScriptOfAPHPJob) {
  ::setenv("PANEL_WWW", "/var/www", 1);
  ::setenv("PANEL_OPT", "/opt/kovra", 1);
  // The command asks for php8.1 and an absolute path. The script runs the site's version, 8.3, and
  // since it first changes to /var/www/shop.de, the path shrinks to public/cron.php.
  const CronJob j{"abc123", "*/5 * * * *", "php", "php8.1 /var/www/shop.de/public/cron.php --quiet", true, "shop.de"};
  // Compares the whole script; the fixed folders set above make that possible. A missing site
  // folder ends it at the cd. With the log folder missing, the job still runs and its output goes
  // to /dev/null. The command is limited to 3600 seconds.
  EXPECT_EQ(hostagent::scriptBody("shop.de", "8.3", j), R"X(#!/bin/sh
# verwaltet von kovra – Cronjob abc123 für shop.de (wird überschrieben)
cd '/var/www/shop.de' || exit 1
PATH='/opt/kovra/php/8.3':$PATH; export PATH
LOG='/var/www/shop.de/logs/cron-abc123.log'
if [ ! -d "${LOG%/*}" ]; then
  logger -t kovra-cron "Cronjob abc123 (shop.de): Logordner fehlt – Ausgabe verworfen"
  LOG=/dev/null
fi
{
echo "=== $(date '+%Y-%m-%d %H:%M:%S') Start"
timeout 3600 /bin/sh -c '/usr/bin/php8.3 public/cron.php --quiet'
echo "=== $(date '+%Y-%m-%d %H:%M:%S') Ende (Status $?)"
} >> "$LOG" 2>&1
)X");
}

TEST_F(CronFiles, CommandsByTypeAndTheirQuoting) {
  // Each command appears twice: as cronCommand returns it, and once more inside single quotes for
  // sh -c, where every quote of its own becomes '\''. So echo 'hi' turns into echo '\''hi'\''.
  // $HOME stays as typed, for the inner shell to expand.
  struct Case {
    const char* type;
    const char* command;
    const char* want;      // cronCommand
    const char* scriptAt;  // the line of the script that runs it
  } cases[] = {
      {"cmd", "  echo 'hi' && php -v  ", "echo 'hi' && php -v",
       R"(timeout 3600 /bin/sh -c 'echo '\''hi'\'' && php -v')"},
      {"url", "https://shop.de/cron?a=1&b=2", R"(curl -fsS --max-time 600 -o /dev/null -w 'HTTP %{http_code}\n' 'https://shop.de/cron?a=1&b=2')",
       R"(timeout 3600 /bin/sh -c 'curl -fsS --max-time 600 -o /dev/null -w '\''HTTP %{http_code}\n'\'' '\''https://shop.de/cron?a=1&b=2'\''')"},
      {"php", "./bin/x.php $HOME", "/usr/bin/php8.2 bin/x.php $HOME", R"(timeout 3600 /bin/sh -c '/usr/bin/php8.2 bin/x.php $HOME')"},
  };
  for (const auto& c : cases) {
    const CronJob j{"abc123", "@daily", c.type, c.command, true, "shop.de"};
    EXPECT_EQ(hostagent::cronCommand("8.2", j), c.want) << c.type;
    // The line breaks on both sides demand a complete line, so nothing may stand before timeout or
    // after the closing quote.
    EXPECT_NE(hostagent::scriptBody("shop.de", "8.2", j).find(std::string("\n") + c.scriptAt + "\n"), std::string::npos)
        << hostagent::scriptBody("shop.de", "8.2", j);
  }
  // The shell reads the quoted command back word for word.
  const CronJob tricky{"abc123", "@daily", "cmd", "printf '%s' \"a'b\" ; echo $(id -u)", true, "shop.de"};
  const std::string script = hostagent::scriptBody("shop.de", "8.2", tricky);
  // 24 is the length of the searched text including its last space, so at points to the opening
  // quote. The command has no line break, which is why the quoted part reaches exactly to the end
  // of the line.
  const size_t at = script.find("timeout 3600 /bin/sh -c ") + 24;
  const std::string quoted = script.substr(at, script.find('\n', at) - at);
  // Lets a real shell undo the quoting. printf '%s' adds no line break and interprets nothing, so
  // the output is the command itself; had the quoting failed, $(id -u) would have been replaced by
  // a number.
  auto back = base::RunProcess("/bin/sh", {"-c", "printf '%s' " + quoted}, {});
  EXPECT_EQ(back.output, tricky.Command);
}

TEST_F(CronFiles, CronFileListsEveryJobADisabledOneCommentedOut) {
  // The first schedule has extra spaces, which the file reduces to single ones. The second job is
  // disabled.
  const std::vector<CronJob> jobs = {
      {"aaa111", "*/5   *  * * *", "cmd", "true", true, ""},
      {"bbb222", "@reboot", "php", "x.php", false, ""},
  };
  // An entry consists of schedule, user and script path. The command stays in the wrapper script
  // and does not appear here. The disabled job keeps its full entry behind a comment mark, so its
  // user can still be read from the file.
  EXPECT_EQ(hostagent::cronFileText("my-shop.de", jobs),
            "# verwaltet von kovra – Cronjobs von my-shop.de (wird überschrieben)\n"
            "SHELL=/bin/sh\n"
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
            "\n"
            "*/5 * * * * w_my_shop_de " + dir.sub("opt/cron/my_shop_de--aaa111.sh") + "\n"
            "# deaktiviert: @reboot w_my_shop_de " + dir.sub("opt/cron/my_shop_de--bbb222.sh") + "\n");
}

// The agent's start reads back who runs each wrapper from the cron file it
// wrote: also for a site whose user name is shortened with a digest, and
// for a disabled job, while the header and an administrator's note name none.
TEST_F(CronFiles, CronFileTellsTheUserOfEachScript) {
  // Long enough to force a shortened user name: "w_" and the key together would have 39
  // characters.
  const std::string domain = "ein-sehr-langer-name.beispiel-shop.de";
  const std::vector<CronJob> jobs = {
      {"aaa111", "15 3 * * 1", "cmd", "true", true, ""},
      {"bbb222", "@daily", "url", "https://example.org/", false, ""},
  };
  // The note contains something that looks like a cron entry for root. Only the "deaktiviert" form
  // of comment may count as a job, and the empty line must not disturb the reading.
  const std::string text = hostagent::cronFileText(domain, jobs) + "# Notiz: 0 0 * * * root /bin/true\n\n";
  const std::map<std::string, std::string> want = {
      {hostagent::cronScript(domain, "aaa111"), hostagent::SysUser(domain)},
      {hostagent::cronScript(domain, "bbb222"), hostagent::SysUser(domain)},
  };
  // Compares whole maps, so an additional entry, from the note for instance, fails as well as a
  // missing one.
  EXPECT_EQ(hostagent::cronFileUsers(text), want);
  // Makes sure that this domain does take the shortened form; otherwise the test would cover only
  // the simple case.
  EXPECT_NE(hostagent::SysUser(domain), "w_" + hostagent::domainKey(domain)) << "a shortened user name";
}

TEST_F(CronFiles, ApplyInTestModeWritesEveryScriptAndTheFileAndOnlyTheLogFolder) {
  // The second job is disabled and still gets its script; being disabled affects only its line in
  // the cron file.
  auto [err, log] = apply(R"({"domain":"shop.de","php":"8.3","jobs":[)"
                          R"({"id":"aaa111","schedule":"* * * * *","type":"cmd","command":"true","enabled":true},)"
                          R"({"id":"bbb222","schedule":"@daily","type":"url","command":"https://shop.de/","enabled":false}]})");
  ASSERT_FALSE(err) << err.text();
  EXPECT_NE(log.find("[test] schreibe " + dir.sub("opt/cron/shop_de--aaa111.sh")), std::string::npos) << log;
  EXPECT_NE(log.find("[test] schreibe " + dir.sub("opt/cron/shop_de--bbb222.sh")), std::string::npos) << log;
  EXPECT_NE(log.find("[test] schreibe /etc/cron.d/kovra-shop_de"), std::string::npos) << log;
  // The one thing really created. The scripts and the cron file are known only from their "[test]"
  // lines, and the checks after this confirm that their folder was not made.
  EXPECT_TRUE(base::FileExists(dir.sub("www/shop.de/logs")));
  EXPECT_FALSE(base::FileExists(dir.sub("opt/cron"))) << "no cron folder in test mode";
  EXPECT_FALSE(base::FileExists(dir.sub("opt/php"))) << "no PHP link in test mode";
}

TEST_F(CronFiles, ApplyRemovesScriptsNoLongerListedAndOnlyThoseOfTheSite) {
  // Real files are needed here, as the scripts to remove are found by looking into the folder and
  // not from an earlier list.
  ASSERT_FALSE(base::MkdirAll(dir.sub("opt/cron"), 0755));
  // Near misses surround the one to remove: ddd444 is still listed, shop_de_alt begins with the
  // same letters but lacks the "--", other_de is another site, and the last name does not end in
  // .sh.
  for (const char* name : {"shop_de--abc123.sh", "shop_de--ddd444.sh", "shop_de_alt--abc123.sh", "other_de--abc123.sh",
                           "shop_de--abc123.sh.bak"}) {
    testenv::WriteText(dir.sub(std::string("opt/cron/") + name), "#!/bin/sh\n");
  }
  auto [err, log] = apply(R"({"domain":"shop.de","php":"8.3","jobs":[)"
                          R"({"id":"ddd444","schedule":"* * * * *","type":"cmd","command":"true","enabled":true}]})");
  ASSERT_FALSE(err) << err.text();
  // The line break in the searched text matters: without it, deleting the .bak file would match
  // too, since its path begins with this one.
  EXPECT_NE(log.find("[test] lösche " + dir.sub("opt/cron/shop_de--abc123.sh") + "\n"), std::string::npos) << log;
  for (const char* kept : {"shop_de--ddd444.sh", "shop_de_alt--abc123.sh", "other_de--abc123.sh", "shop_de--abc123.sh.bak"}) {
    EXPECT_EQ(log.find("[test] lösche " + dir.sub(std::string("opt/cron/") + kept) + "\n"), std::string::npos) << kept;
  }
  // One job is left, so the cron file is rewritten and not deleted.
  EXPECT_EQ(log.find("lösche /etc/cron.d"), std::string::npos);

  // An empty list removes every script and the file, whatever PHP version came with it.
  for (const char* php : {"", "kaputt"}) {
    auto [none, removed] = apply(std::string(R"({"domain":"shop.de","php":")") + php + R"(","jobs":[]})");
    ASSERT_FALSE(none) << none.text();
    EXPECT_NE(removed.find("[test] lösche " + dir.sub("opt/cron/shop_de--abc123.sh")), std::string::npos);
    EXPECT_NE(removed.find("[test] lösche " + dir.sub("opt/cron/shop_de--ddd444.sh")), std::string::npos);
    EXPECT_NE(removed.find("[test] lösche /etc/cron.d/kovra-shop_de\n"), std::string::npos) << removed;
    EXPECT_EQ(removed.find("schreibe"), std::string::npos) << removed;
  }
}

TEST_F(CronFiles, ApplyRefusesTheWholeListBeforeWritingAnything) {
  // Placed in front of the bad job in the mixed lists. If jobs were written as they are checked,
  // this one's script would already be in the log when the second is refused.
  const std::string good = R"({"id":"aaa111","schedule":"* * * * *","type":"cmd","command":"true","enabled":true})";
  struct Case {
    // The domain has to arrive in lower case already; "Shop.de" is refused and not converted. An
    // empty PHP version is an error here because the list holds a job, unlike with an empty list.
    std::string params, error;
  } cases[] = {
      {"[1]", "ungültige Parameter"},
      {R"({"domain":"shop.de","php":"8.3","jobs":{}})", "ungültige Parameter"},
      {R"({"domain":"localhost","php":"8.3","jobs":[]})", "ungültiger Domainname"},
      {R"({"domain":"Shop.de","php":"8.3","jobs":[]})", "ungültiger Domainname"},
      {R"({"domain":"shop.de","php":"","jobs":[)" + good + "]}", "ungültige PHP-Version"},
      {R"({"domain":"shop.de","php":"10.1","jobs":[)" + good + "]}", "ungültige PHP-Version"},
      // One bad job anywhere in the list keeps all of them from being written.
      {R"({"domain":"shop.de","php":"8.3","jobs":[)" + good +
           R"(,{"id":"bbb222","schedule":"99 * * * *","type":"cmd","command":"true","enabled":true}]})",
       "ungültiger Zeitplan: Minute \"99\" – erlaubt sind 0–59"},
      {R"({"domain":"shop.de","php":"8.3","jobs":[)" + good +
           R"(,{"id":"bbb222","schedule":"* * * * *","type":"php","command":"/etc/x.php","enabled":true}]})",
       "PHP-Skript bitte relativ zum Domain-Ordner angeben, z. B. public/bin/cron.php"},
  };
  for (const auto& c : cases) {
    auto [err, log] = apply(c.params);
    EXPECT_EQ(err.text(), c.error) << c.params;
    // Writes and deletions both carry the "[test]" mark, so its absence rules out either.
    EXPECT_EQ(log.find("[test]"), std::string::npos) << c.params << "\n" << log;
  }
  // A successful apply really creates the log folder even in test mode, so a missing site folder
  // shows that no refused list got that far.
  EXPECT_FALSE(base::FileExists(dir.sub("www/shop.de")));
}

}  // namespace
