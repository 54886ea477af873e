// Server-wide settings on the machine's real servers, through the real
// agent as root: a MariaDB setting in force after the restart and the old
// file back when MariaDB refuses a value; a php.ini snippet that PHP-FPM
// 8.2 and the command-line PHP read, reloaded only when PHP can parse it;
// the modules that php8.2 -m lists.
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "agent/call.h"
#include "agent/jobs.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "hosting/hostagent/php/php_conf.h"
#include "hosting/hostagent/serverconf/mariadb_settings.h"
#include "support/agent_process.h"
#include "support/machine.h"
#include "support/mariadb_unit.h"
#include "support/stack.h"

namespace {

namespace json = base::json;
using systest::WebServers;

// Tests read and compare these paths directly, so they must match where the agent writes. PHP
// reads conf.d in alphabetical order, so a 99- file overrides settings from lower-numbered files.
const char* const kFPMSnippet = "/etc/php/8.2/fpm/conf.d/99-kovra.ini";
const char* const kCLISnippet = "/etc/php/8.2/cli/conf.d/99-kovra.ini";
const char* const kDBSnippet = "/etc/mysql/mariadb.conf.d/90-kovra.cnf";

// The suite shares one stack, one agent and one MariaDB, and changes on disk outlast each test.
// Tests therefore start from freshMariaDB() or take a baseline first, such as the reload count,
// instead of assuming an untouched machine.
class ServerConfSystem : public systest::StackTest<ServerConfSystem> {
 protected:
  static void SetUpTestSuite() {
    stack = systest::Stack::Open(
        {.asRoot = "drives the machine's MariaDB and PHP-FPM",
         .tools = {"mariadbd", "mariadb", "mariadb-install-db", "mariadb-admin", "php8.2"}},
        systest::kFpm, {}, [](systest::Stack& s) -> std::string {
          // The snippets are handed to the snapshot before MariaDB or the agent starts, because
          // the tests later delete and rewrite these files.
          for (const char* f : {kFPMSnippet, kCLISnippet, kDBSnippet}) s.snap().keep(f);
          db = std::make_unique<systest::MariaDBUnit>();
          if (base::Error e = db->start()) return e.text();
          // The agent must start after MariaDB, since its environment comes from the running unit.
          // The systemctl.log path added here is the one fpmReloads() reads, so both must name the
          // same file.
          std::vector<std::string> env = db->agentEnv();
          env.push_back("FAKE_SYSTEMCTL_LOG=" + s.scratch().sub("systemctl.log"));
          s.startAgent(env);
          return "";
        });
  }

  // This function hides the base class's version, so that one has to be called explicitly. MariaDB
  // goes first, while the stack still exists.
  static void TearDownTestSuite() {
    db.reset();
    StackTest::TearDownTestSuite();
  }

  // Static because GoogleTest builds a new fixture object for each test, while the server has to
  // last for the whole suite.
  static inline std::unique_ptr<systest::MariaDBUnit> db;

  // Params are JSON text passed on as it stands. A refusal comes back in the result's err instead
  // of failing the test, so callers can check its wording.
  static base::Result<json::Raw> call(const std::string& action, const std::string& params) {
    const json::Raw p(params);
    json::Raw out;
    if (base::Error e = agent::CallRaw(action, &p, &out)) return e;
    return out;
  }

  // Starts an action that answers with a job id, then polls until the job ends. If the start
  // itself is refused, the text lands in job.Error and Status keeps its default, so a caller
  // expecting "done" fails with that message.
  static agent::Job runJob(const std::string& action, const std::string& params) {
    agent::Job job;
    auto r = call(action, params);
    if (r.err) {
      job.Error = r.err.text();
      return job;
    }
    struct J {
      std::string Job;
      static constexpr auto jsonFields() { return std::tuple{json::field("job", &J::Job)}; }
    } started;
    // Unmarshal returns an error, so false means the reply was parsed.
    EXPECT_FALSE(json::Unmarshal(r.value.text, started)) << r.value.text;
    // A failed job.get counts as not finished and is tried again. After 90 seconds the test is
    // marked failed, but the last job state is still returned, so the caller's checks can print
    // it.
    EXPECT_TRUE(systest::WaitFor(
        [&] {
          return !agent::Call("job.get", json::Object().set("id", started.Job), job) && job.Status != "running";
        },
        std::chrono::seconds(90)));
    return job;
  }

  // MariaDB as it was before the suite: no snippet, restarted.
  static void freshMariaDB() {
    ::unlink(kDBSnippet);
    // ASSERT needs a void function, and a failure here leaves only this helper, not the test that
    // called it.
    ASSERT_TRUE(db->control("restart")) << db->errorLog();
  }

  // Counts over the whole suite, because the log keeps growing. Callers compare with an earlier
  // count: a baseline of 3 and one successful save must give 4.
  static size_t fpmReloads() {
    const std::string log = testenv::ReadText(stack->scratch().sub("systemctl.log"));
    size_t n = 0;
    // Searching on from at + 1 steps past the match just found; without it the loop would find the
    // same entry forever.
    for (size_t at = log.find("systemctl reload php8.2-fpm"); at != std::string::npos;
         at = log.find("systemctl reload php8.2-fpm", at + 1)) {
      ++n;
    }
    return n;
  }

  // Each call starts a new PHP process, so it sees the snippet as it is on disk now, with no
  // reload. The key goes into a single-quoted PHP string and must not contain a quote. Unknown and
  // empty settings both give "".
  static std::string cliValue(const std::string& key) {
    return systest::RunTool("php8.2", {"-r", "echo ini_get('" + key + "');"}).output;
  }
};

TEST_F(ServerConfSystem, MariaDBRunsWithTheChangedSettingAfterTheRestart) {
  freshMariaDB();
  const std::string before = db->value("SELECT @@max_connections");
  ASSERT_FALSE(before.empty());
  // If the server already ran with 300, the check after the change would prove nothing.
  ASSERT_NE(before, "300");

  auto shown = call("dbserver.get", "{}");
  ASSERT_FALSE(shown.err) << shown.err.text();
  struct Reply {
    // Live holds what the running server reports, Values what the snippet sets. With the snippet
    // removed, Values is empty while Live is still filled.
    std::map<std::string, std::string> Live, Values;
    std::string Extra;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("live", &Reply::Live), json::field("values", &Reply::Values),
                        json::field("extra", &Reply::Extra)};
    }
  } live;
  ASSERT_FALSE(json::Unmarshal(shown.value.text, live));
  EXPECT_NE(live.Live["version"].find("MariaDB"), std::string::npos) << shown.value.text;
  EXPECT_EQ(live.Live["max_connections"], before);
  EXPECT_FALSE(live.Live["Uptime"].empty());
  EXPECT_TRUE(live.Values.empty());

  const agent::Job job = runJob("dbserver.set", R"({"values":{"max_connections":"300","slow_query_log":"On"},)"
                                                R"("extra":"innodb_flush_log_at_trx_commit = 2"})");
  ASSERT_EQ(job.Status, "done") << job.Error << "\n" << job.Log << "\n" << db->errorLog();
  EXPECT_NE(job.Log.find("MariaDB läuft mit den neuen Einstellungen."), std::string::npos) << job.Log;
  // The expected text comes from the agent's own builder, so this checks that the file holds
  // exactly its output, not what the format looks like.
  EXPECT_EQ(testenv::ReadText(kDBSnippet),
            hostagent::dbBuild({{"max_connections", "300"}, {"slow_query_log", "On"}},
                               "innodb_flush_log_at_trx_commit = 2")
                .value);
  EXPECT_EQ(db->value("SELECT @@max_connections"), "300");
  // MariaDB returns a boolean system variable as 1 or 0 in a SELECT, although the setting is
  // written as On.
  EXPECT_EQ(db->value("SELECT @@slow_query_log"), "1");
  EXPECT_EQ(db->value("SELECT @@innodb_flush_log_at_trx_commit"), "2");

  auto after = call("dbserver.get", "");
  ASSERT_FALSE(after.err);
  ASSERT_FALSE(json::Unmarshal(after.value.text, live));
  // The setting was sent as "On" and comes back as "ON": the reply uses the normalised spelling,
  // not the caller's.
  EXPECT_EQ(live.Values, (std::map<std::string, std::string>{{"max_connections", "300"}, {"slow_query_log", "ON"}}));
  EXPECT_EQ(live.Extra, "innodb_flush_log_at_trx_commit = 2");
  EXPECT_EQ(live.Live["max_connections"], "300");
}

TEST_F(ServerConfSystem, ARefusedValueBringsBackTheOldFile) {
  freshMariaDB();
  // No file before: after the refusal there is none again.
  agent::Job refused = runJob("dbserver.set", R"({"values":{},"extra":"kovra_no_such_option = 1"})");
  EXPECT_EQ(refused.Status, "failed");
  // rfind with position 0 is a starts-with test. Whatever follows the newline is left open.
  EXPECT_EQ(refused.Error.rfind("MariaDB hat die Einstellungen nicht akzeptiert, alte Werte sind wieder aktiv.\n", 0), 0u)
      << refused.Error;
  EXPECT_NE(refused.Log.find("MariaDB startet nicht – alte Einstellungen werden wiederhergestellt …"), std::string::npos);
  EXPECT_FALSE(base::FileExists(kDBSnippet));
  EXPECT_TRUE(db->alive());
  EXPECT_FALSE(db->value("SELECT 1").empty());

  // An earlier file comes back as it was, and MariaDB runs with it.
  ASSERT_EQ(runJob("dbserver.set", R"({"values":{"max_connections":"222"}})").Status, "done");
  const std::string good = testenv::ReadText(kDBSnippet);
  // 400 would be accepted on its own. Sent with the bad line, it must vanish too, so reading 222
  // below shows that the whole file was rolled back.
  refused = runJob("dbserver.set", R"({"values":{"max_connections":"400"},"extra":"kovra_no_such_option = 1"})");
  EXPECT_EQ(refused.Status, "failed") << refused.Log;
  EXPECT_EQ(testenv::ReadText(kDBSnippet), good);
  EXPECT_EQ(db->value("SELECT @@max_connections"), "222");
}

TEST_F(ServerConfSystem, PHPSnippetReadByFPMAndTheCommandLine) {
  const size_t reloads = fpmReloads();
  auto saved = call("phpconf.set", R"({"version":"8.2","values":{"memory_limit":"256M","date.timezone":"Europe/Berlin"},)"
                                   R"("extra":"session.gc_probability = 0","cli":true})");
  ASSERT_FALSE(saved.err) << saved.err.text();
  EXPECT_EQ(saved.value.text, R"({"ok":true})");
  EXPECT_EQ(testenv::ReadText(kFPMSnippet), testenv::ReadText(kCLISnippet));
  EXPECT_EQ(fpmReloads(), reloads + 1);
  EXPECT_EQ(cliValue("memory_limit"), "256M");
  EXPECT_EQ(cliValue("date.timezone"), "Europe/Berlin");
  EXPECT_EQ(cliValue("session.gc_probability"), "0");
  // This starts a separate php-fpm that reads the FPM configuration from disk. Its info output
  // shows the local and then the master value, hence 256M twice.
  const std::string fpmInfo = systest::RunTool("php-fpm8.2", {"-i"}).output;
  EXPECT_NE(fpmInfo.find("memory_limit => 256M => 256M"), std::string::npos);

  auto shown = call("phpconf.get", R"({"version":"8.2"})");
  ASSERT_FALSE(shown.err) << shown.err.text();
  struct Ext {
    std::string Name;
    bool Installed = false;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("name", &Ext::Name), json::field("installed", &Ext::Installed)};
    }
  };
  struct Reply {
    std::map<std::string, std::string> Values;
    std::string Extra;
    bool CLI = false;
    std::vector<std::string> Modules;
    std::vector<Ext> Extensions;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("values", &Reply::Values), json::field("extra", &Reply::Extra),
                        json::field("cli", &Reply::CLI), json::field("modules", &Reply::Modules),
                        json::field("extensions", &Reply::Extensions)};
    }
  } reply;
  ASSERT_FALSE(json::Unmarshal(shown.value.text, reply));
  EXPECT_EQ(reply.Values,
            (std::map<std::string, std::string>{{"date.timezone", "Europe/Berlin"}, {"memory_limit", "256M"}}));
  EXPECT_EQ(reply.Extra, "session.gc_probability = 0");
  EXPECT_TRUE(reply.CLI);
  // What php8.2 -m itself lists, under the panel's names.
  const auto modules = hostagent::parseModules(systest::RunTool("php8.2", {"-m"}).output);
  EXPECT_EQ(reply.Modules, modules);
  // php -m prints this module as "Zend OPcache"; the parsed name is lower case with an underscore.
  EXPECT_NE(std::find(modules.begin(), modules.end(), "zend_opcache"), modules.end());
  for (const auto& x : reply.Extensions) {
    EXPECT_EQ(x.Installed, std::find(modules.begin(), modules.end(), x.Name) != modules.end()) << x.Name;
  }

  // A line PHP cannot parse passes php-fpm -t, yet would silently end the
  // snippet there: refused, the previous files stay, no reload.
  const std::string previous = testenv::ReadText(kFPMSnippet);
  // Inside the raw literal, \" is a JSON escape, so PHP gets x_broken = "offen with an unclosed
  // quote. The valid 512M beside it must not take effect either, which the 256M check below
  // confirms.
  auto broken = call("phpconf.set", R"({"version":"8.2","values":{"memory_limit":"512M"},"extra":"x_broken = \"offen","cli":true})");
  EXPECT_EQ(broken.err.text().rfind("PHP 8.2 lehnt die Einstellungen ab: PHP:  syntax error", 0), 0u) << broken.err.text();
  EXPECT_NE(broken.err.text().find(std::string(" in ") + kFPMSnippet + " on line "), std::string::npos);
  EXPECT_EQ(testenv::ReadText(kFPMSnippet), previous);
  EXPECT_EQ(testenv::ReadText(kCLISnippet), previous);
  EXPECT_EQ(fpmReloads(), reloads + 1);
  EXPECT_EQ(cliValue("memory_limit"), "256M");
  // With cli false, a successful save removes the command line's snippet, so a refused one has to
  // leave that file in place.
  auto brokenNoCLI = call("phpconf.set", R"({"version":"8.2","values":{},"extra":"x_broken = \"offen","cli":false})");
  EXPECT_TRUE(brokenNoCLI.err);
  EXPECT_EQ(testenv::ReadText(kCLISnippet), previous) << "the command line's snippet is back too";
  EXPECT_EQ(fpmReloads(), reloads + 1);

  // Without the command line the command line's snippet goes.
  ASSERT_FALSE(call("phpconf.set", R"({"version":"8.2","values":{"memory_limit":"192M"},"cli":false})").err);
  EXPECT_FALSE(base::FileExists(kCLISnippet));
  EXPECT_NE(testenv::ReadText(kFPMSnippet).find("memory_limit = 192M\n"), std::string::npos);
  // Without its snippet the command line falls back to the machine's own value, which is not known
  // here, so only 192M is ruled out.
  EXPECT_NE(cliValue("memory_limit"), "192M");
  // Two reloads in total: the first save and this one. The two refused saves added none.
  EXPECT_EQ(fpmReloads(), reloads + 2);
}

// A site's script named as the preload (run by php-fpm -t and the FPM
// master, both root) is refused before any file is written: it never runs.
TEST_F(ServerConfSystem, PHPRefusesASitesPreloadScript) {
  // The script would create this file with the user id it ran under, so the file's absence at the
  // end shows that it never ran.
  const std::string ran = stack->scratch().sub("preload-ran");
  const std::string script = stack->scratch().sub("p.php");
  testenv::WriteText(script, "<?php file_put_contents('" + ran + "', function_exists('posix_geteuid') ? (string)posix_geteuid() : 'ran');\n");
  ASSERT_EQ(::chown(script.c_str(), 65534, 65534), 0);  // owned by a user that is not root, as a site's file
  // A valid save first gives both snippets the same known content. The comparisons with before
  // rely on that, and the reload baseline is taken only after it.
  ASSERT_FALSE(call("phpconf.set", R"({"version":"8.2","values":{"memory_limit":"160M"},"cli":true})").err);
  const std::string before = testenv::ReadText(kFPMSnippet);
  const size_t reloads = fpmReloads();

  const std::string preload = "opcache.preload = " + script + "\nopcache.preload_user = root";
  // Each pair is the extra text and the key the error must name. The first text holds two
  // forbidden lines, and the answer names the first of them, opcache.preload.
  for (const auto& [extra, key] : std::vector<std::pair<std::string, std::string>>{
           {preload, "opcache.preload"},
           {"opcache.preload_user = root", "opcache.preload_user"},
           {"auto_prepend_file = " + script, "auto_prepend_file"},
           {"zend_extension = " + stack->scratch().sub("x.so"), "zend_extension"},
           {"ffi.preload = " + stack->scratch().sub("x.h"), "ffi.preload"}}) {
    // Built as an object so that Marshal escapes the newline and any quotes in extra.
    json::Object params;
    params.set("version", "8.2").set("values", json::Object()).set("extra", extra).set("cli", true);
    auto refused = call("phpconf.set", json::Marshal(params));
    EXPECT_EQ(refused.err.text(), key + " ist aus Sicherheitsgründen nicht erlaubt") << extra;
  }
  EXPECT_FALSE(base::FileExists(ran)) << testenv::ReadText(ran);
  EXPECT_EQ(testenv::ReadText(kFPMSnippet), before);
  EXPECT_EQ(testenv::ReadText(kCLISnippet), before);
  EXPECT_EQ(fpmReloads(), reloads);
  EXPECT_EQ(cliValue("opcache.preload"), "");
}

// Own MariaDB lines that would open every login, load a library, run a
// command or write a file are answered at once: no job, no file, no restart.
TEST_F(ServerConfSystem, MariaDBRefusesDangerousOwnLines) {
  freshMariaDB();
  // MariaDB treats dashes and underscores in option names alike and accepts prefixes such as
  // loose- and enable-, so one option has many spellings and each has to be caught.
  for (const char* line :
       {"skip-grant-tables = 1", "skip_grant_tables = ON", "loose-skip-grant-tables = 1", "enable-skip-grant-tables = 1",
        "loose_wsrep_provider = /tmp/x.so", "wsrep_notify_cmd = /tmp/x.sh", "log_slow_query_file = /etc/cron.d/x",
        "init_file = /tmp/x.sql", "plugin_dir = /tmp", "user = root", "secure_file_priv = /"}) {
    // The harmless first line shows that the check reads on past the start of the text.
    const std::string extra = std::string("max_connections = 100\n") + line;
    json::Object params;
    params.set("values", json::Object()).set("extra", extra);
    auto refused = call("dbserver.set", json::Marshal(params));
    // The error repeats the key as it was written: "loose-skip-grant-tables = 1" gives
    // loose-skip-grant-tables, prefix and dashes included.
    const std::string key(base::TrimSpace(std::string_view(line).substr(0, std::string_view(line).find('='))));
    EXPECT_EQ(refused.err.text(), key + " ist aus Sicherheitsgründen nicht erlaubt") << line;
  }
  EXPECT_FALSE(base::FileExists(kDBSnippet));
  EXPECT_TRUE(db->alive());
}

TEST_F(ServerConfSystem, TheOnlyVersionStays) {
  std::vector<std::string> versions;
  ASSERT_FALSE(agent::CallResult("php.versions", versions));
  // The refusal applies only to the last version left. With others installed, the call below could
  // really remove PHP 8.2 from the machine, so the test stops here.
  if (versions != std::vector<std::string>{"8.2"}) GTEST_SKIP() << "this machine has more PHP versions";
  EXPECT_EQ(call("php.remove", R"({"version":"8.2"})").err.text(), "die letzte PHP-Version kann nicht entfernt werden");
}

}  // namespace
