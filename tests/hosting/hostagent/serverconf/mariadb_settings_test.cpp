// dbserver.get and dbserver.set in test mode, and the live figures as the
// client prints them.
#include "hosting/hostagent/serverconf/mariadb_settings.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "hosting/hostagent/init.h"
#include "hosting/hostagent/dryrun_actions.h"
#include "support/testenv.h"

namespace {

namespace json = base::json;

using hostagent_test::callAction;

using hostagent_test::waitJob;

// Exercises the database server form in test mode: reading gives the rows, the file name and
// sample figures, while writing is either refused at once or handed to a job. jobOf takes the job
// id out of a reply and gives "" when the reply cannot be read or names no job. waitJob then waits
// for that job, whose own log and the captured stderr are checked separately. The last test passes
// client output straight to parseLive, without an action.
std::string jobOf(const json::Raw& reply) {
  json::Object o;
  std::string id;
  if (json::Unmarshal(reply.text, o) || !o.has("job") || json::Unmarshal(o.members().at("job").text, id)) return "";
  return id;
}

class DBServerActions : public hostagent_test::DryRunActions {
 protected:
};

TEST_F(DBServerActions, GetShowsTheFormTheFileAndTheSampleFigures) {
  auto r = callAction("dbserver.get", "");
  ASSERT_FALSE(r.err) << r.err.text();
  // Settings and Values stay raw JSON, because the test needs just their number and their outer
  // form. "extra" has no field and is looked for in the reply text.
  struct Reply {
    std::vector<json::Raw> Settings;
    std::map<std::string, std::string> Live;
    std::string File;
    json::Raw Values;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("settings", &Reply::Settings), json::field("live", &Reply::Live),
                        json::field("file", &Reply::File), json::field("values", &Reply::Values)};
    }
  } reply;
  ASSERT_FALSE(json::Unmarshal(r.value.text, reply)) << r.value.text;
  EXPECT_EQ(reply.Settings.size(), 11u);
  EXPECT_EQ(reply.File, "/etc/mysql/mariadb.conf.d/90-kovra.cnf");
  EXPECT_EQ(reply.Live.at("version"), "11.4.5-MariaDB");
  // Live figures stay text as the server gives them, here 128 MiB in bytes; nothing is rounded or
  // given a unit.
  EXPECT_EQ(reply.Live.at("innodb_buffer_pool_size"), "134217728");
  EXPECT_EQ(reply.Live.size(), 9u);
  EXPECT_NE(r.value.text.find(R"("extra":)"), std::string::npos) << r.value.text;
  EXPECT_EQ(reply.Values.text.front(), '{') << "an object, also when the file is missing";
}

TEST_F(DBServerActions, SetRefusesBeforeAJobAndRestartsInTheJob) {
  // The first two rows can be read and break a rule. In the third, 300 would be within the limits
  // but is a JSON number where a string is expected; the fourth is not an object.
  struct Case {
    const char* params;
    const char* error;
  } refused[] = {
      {R"({"values":{"max_connections":"5001"}})", "Max. Verbindungen: Zahl zwischen 10 und 5000"},
      {R"({"values":{},"extra":"socket = /tmp/other.sock"})", "socket ist aus Sicherheitsgründen nicht erlaubt"},
      {R"({"values":{"max_connections":300}})", "ungültige Parameter"},
      {R"([1])", "ungültige Parameter"},
  };
  for (const auto& c : refused) {
    testing::internal::CaptureStderr();
    auto r = callAction("dbserver.set", c.params);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.err.text(), c.error) << c.params;
    EXPECT_EQ(logged.find("[test]"), std::string::npos) << logged;
  }

  // The capture stays open until waitJob has returned, because the file is written by the job and
  // not by the call.
  testing::internal::CaptureStderr();
  // "Values" and "EXTRA" show that member names are matched without regard to case.
  auto r = callAction("dbserver.set", R"({"Values":{"max_connections":"300","slow_query_log":"On"},"EXTRA":"long_query_time = 2"})");
  ASSERT_FALSE(r.err) << r.err.text();
  const agent::Job job = waitJob(jobOf(r.value));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(job.Status, "done") << job.Error;
  EXPECT_EQ(job.Type, "dbserver.set");
  EXPECT_EQ(job.Title, "Datenbankserver-Einstellungen");
  EXPECT_TRUE(job.Result.isNull()) << job.Result.text;
  // One unbroken piece of text, so the order is checked as well: the file is written, then MariaDB
  // restarts, then success is reported.
  EXPECT_NE(job.Log.find("Neue Einstellungen in /etc/mysql/mariadb.conf.d/90-kovra.cnf geschrieben, starte MariaDB neu …\n"
                         "$ systemctl restart mariadb\n"
                         "MariaDB läuft mit den neuen Einstellungen.\n"),
            std::string::npos)
      << job.Log;
  // Built from the same input as the request to get the expected byte count.
  const std::string text = hostagent::dbBuild({{"max_connections", "300"}, {"slow_query_log", "On"}}, "long_query_time = 2").value;
  EXPECT_NE(logged.find("[test] schreibe /etc/mysql/mariadb.conf.d/90-kovra.cnf (" + std::to_string(text.size()) + " Bytes)"),
            std::string::npos)
      << logged;
}

TEST(DBServerLive, NameAndValueOfEveryTabbedLine) {
  // The first tab divides name from value, so a later one stays in the value: "93600\textra". A
  // name with nothing behind its tab is kept with an empty value, while a line without a tab is
  // dropped.
  EXPECT_EQ(hostagent::parseLive("version\t10.11.6-MariaDB-0+deb12u1\nmax_connections\t151\n"
                                 "Warnung ohne Tab\nbind_address\t\nUptime\t93600\textra\n\n"),
            (std::map<std::string, std::string>{{"Uptime", "93600\textra"},
                                                {"bind_address", ""},
                                                {"max_connections", "151"},
                                                {"version", "10.11.6-MariaDB-0+deb12u1"}}));
  EXPECT_TRUE(hostagent::parseLive("").empty());
}

}  // namespace
