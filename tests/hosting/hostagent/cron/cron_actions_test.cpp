// cron.run and cron.log, and the tail of a file they hand out.
#include "hosting/hostagent/cron/cron_actions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/init.h"
#include "support/agent_call.h"
#include "support/testenv.h"

namespace {

class CronActions : public ::testing::Test {
 protected:
  // PANEL_OPT decides where the wrapper scripts are looked for, PANEL_WWW where their logs are.
  // Both are set before Init.
  void SetUp() override {
    ::setenv("PANEL_DRYRUN", "1", 1);
    ::setenv("PANEL_WWW", dir.sub("www").c_str(), 1);
    ::setenv("PANEL_OPT", dir.sub("opt").c_str(), 1);
    ::setenv("PANEL_LOG", dir.sub("log").c_str(), 1);
    agent::Init();
    hostagent::Init();
  }
  void TearDown() override {
    for (const char* v : {"PANEL_DRYRUN", "PANEL_WWW", "PANEL_OPT", "PANEL_LOG"}) ::unsetenv(v);
  }
  testenv::TempDir dir;
};

TEST_F(CronActions, TailTakesTheLastLinesOfARegularFileOnly) {
  const std::string f = dir.sub("f.log");
  // A final line break ends the last line and does not start an empty one. In "a\n\n\nb\n" the
  // lines are a, two empty ones and b, so the last three joined give "\n\nb". A carriage return
  // goes only together with the line break after it; the one at the end of "c\r" stays.
  struct Case {
    const char* name;
    std::string content;
    size_t n;
    std::string want;
  } cases[] = {
      {"fewer lines than asked", "a\nb\n", 5, "a\nb"},
      {"the last ones", "1\n2\n3\n4\n", 2, "3\n4"},
      {"no final line break", "1\n2\n3", 2, "2\n3"},
      {"carriage returns before line breaks go", "a\r\nb\r\nc\r", 3, "a\nb\nc\r"},
      {"empty lines count", "a\n\n\nb\n", 3, "\n\nb"},
      {"empty file", "", 3, ""},
      {"none asked", "a\n", 0, ""},
  };
  for (const auto& c : cases) {
    testenv::WriteText(f, c.content);
    EXPECT_EQ(hostagent::tail(f, c.n), c.want) << c.name;
  }

  // From a large file only the last 256 KiB are read; the first line there is a partial one.
  std::string big(300 * 1024, 'x');
  big += "\nvorletzte\nletzte\n";
  testenv::WriteText(f, big);
  // Two lines are found well inside the part that is read, so the cut through the long first line
  // does not show.
  EXPECT_EQ(hostagent::tail(f, 2), "vorletzte\nletzte");
  // The file has 307200 + 18 bytes, of which the last 262144 are read. They hold fewer than ten
  // lines, so all of it comes back except the final line break: 262143 bytes.
  const std::string all = hostagent::tail(f, 10);
  EXPECT_EQ(all.size(), 256u * 1024 - 1) << "the partial line, the two lines, no final line break";

  // Nothing through a link, from a folder or a pipe, nothing when missing.
  testenv::WriteText(dir.sub("geheim"), "geheim\n", 0600);
  // The target exists and has content, so an empty result can only come from refusing the link.
  ASSERT_EQ(::symlink(dir.sub("geheim").c_str(), dir.sub("link.log").c_str()), 0);
  // Nobody writes to this pipe. A plain blocking open for reading would wait for a writer and hang
  // the test.
  ASSERT_EQ(::mkfifo(dir.sub("pipe.log").c_str(), 0644), 0);
  for (const char* name : {"link.log", "pipe.log", "fehlt.log", ""}) {
    EXPECT_EQ(hostagent::tail(dir.sub(name), 10), "") << name;
  }
}

// Three states of a log file: missing, a link, and a regular one. The first two give the same
// reply, an empty log without a modified time.
TEST_F(CronActions, LogOfAJobThatNeverRanALinkAndARealOne) {
  auto none = testenv::callAction("cron.log", R"({"domain":"shop.de","id":"abc123"})");
  ASSERT_FALSE(none.err) << none.err.text();
  EXPECT_EQ(none.value.text, R"({"log":""})");

  ASSERT_FALSE(base::MkdirAll(dir.sub("www/shop.de/logs"), 0755));
  testenv::WriteText(dir.sub("geheim"), "geheim\n");
  ASSERT_EQ(::symlink(dir.sub("geheim").c_str(), dir.sub("www/shop.de/logs/cron-abc123.log").c_str()), 0);
  auto linked = testenv::callAction("cron.log", R"({"domain":"shop.de","id":"abc123"})");
  ASSERT_FALSE(linked.err);
  EXPECT_EQ(linked.value.text, R"({"log":""})");

  std::string many;
  for (int i = 1; i <= 250; ++i) many += "Zeile " + std::to_string(i) + "\n";
  testenv::WriteText(dir.sub("www/shop.de/logs/cron-def456.log"), many);
  auto real = testenv::callAction("cron.log", R"({"domain":"shop.de","id":"def456"})");
  ASSERT_FALSE(real.err);
  base::json::Object o;
  ASSERT_FALSE(base::json::Unmarshal(real.value.text, o));
  std::string log, modified;
  // The members are still raw JSON; decoding them turns the escaped line breaks back into real
  // ones before the text is compared.
  ASSERT_FALSE(base::json::Unmarshal(o.members().at("log").text, log));
  ASSERT_FALSE(base::json::Unmarshal(o.members().at("modified").text, modified));
  EXPECT_EQ(log.substr(0, 9), "Zeile 51\n");
  // "Zeile 250" has nine characters, so this also shows that the final line break is gone.
  EXPECT_EQ(log.substr(log.size() - 9), "Zeile 250");
  auto when = base::Time::ParseRFC3339(modified);
  ASSERT_FALSE(when.err) << modified;
  // The file was written a moment ago; a minute of tolerance keeps a slow machine from failing the
  // test.
  EXPECT_LT(std::llabs(when.value.Unix() - base::Time::Now().Unix()), 60);
  // The time has to be given in the machine's local zone, not merely as the right instant.
  EXPECT_EQ(when.value.Offset(), base::Time::Now().Local().Offset()) << modified;
}

TEST_F(CronActions, RunAndLogRefuseBadNames) {
  // Both actions build paths from domain and id, so they share the same rules: an id that is too
  // short, one with path parts, a domain with path parts and a missing id all get the same answer.
  // Parameters that are no object get a different one.
  for (const char* action : {"cron.run", "cron.log"}) {
    for (const char* params : {R"({"domain":"shop.de","id":"abc12"})", R"({"domain":"shop.de","id":"../../x"})",
                               R"({"domain":"../etc","id":"abc123"})", R"({"domain":"shop.de"})"}) {
      auto r = testenv::callAction(action, params);
      EXPECT_EQ(r.err.text(), "ungültige Angaben") << action << " " << params;
    }
    EXPECT_EQ(testenv::callAction(action, "[]").err.text(), "ungültige Parameter") << action;
  }
}

TEST_F(CronActions, RunStartsAJobThatRunsTheScriptAsTheSiteUser) {
  // The hyphen shows the two ways of naming: user and script use my_shop_de, while the web folder
  // keeps my-shop.de.
  auto started = testenv::callAction("cron.run", R"({"domain":"my-shop.de","id":"abc123"})");
  ASSERT_FALSE(started.err) << started.err.text();
  base::json::Object reply;
  ASSERT_FALSE(base::json::Unmarshal(started.value.text, reply));
  std::string id;
  ASSERT_FALSE(base::json::Unmarshal(reply.members().at("job").text, id));
  agent::Job job;
  // At most 500 rounds of 10 ms sleep, about 5 seconds; after that the status check below fails on
  // "running".
  for (int i = 0; i < 500; ++i) {
    auto got = testenv::callAction("job.get", R"({"ID":")" + id + "\"}");
    ASSERT_FALSE(got.err) << got.err.text();
    ASSERT_FALSE(base::json::Unmarshal(got.value.text, job));
    if (job.Status != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(job.Status, "done") << job.Error;
  EXPECT_EQ(job.Type, "cron.run");
  EXPECT_EQ(job.Title, "Cronjob ausführen");
  // The test never creates this script, yet the job ends as done: in test mode the command is
  // logged and its file is not required.
  EXPECT_NE(job.Log.find("$ runuser -u w_my_shop_de -- /bin/sh " + dir.sub("opt/cron/my_shop_de--abc123.sh")),
            std::string::npos)
      << job.Log;
  EXPECT_NE(job.Log.find("\n--- Ausgabe (cron-abc123.log) ---\n"), std::string::npos) << job.Log;
  // Nothing in the test made this folder, so the run itself prepares the place for the log.
  EXPECT_TRUE(base::FileExists(dir.sub("www/my-shop.de/logs")));

  // Outside test mode a job without its script is refused at once.
  ::setenv("PANEL_DRYRUN", "0", 1);
  // The switch was changed after Init, so the action has to look at it on each call. The missing
  // script is reported in the direct reply, and TearDown removes the variable again.
  EXPECT_EQ(testenv::callAction("cron.run", R"({"domain":"my-shop.de","id":"abc123"})").err.text(),
            "Cronjob nicht gefunden – bitte einmal speichern");
}

}  // namespace
