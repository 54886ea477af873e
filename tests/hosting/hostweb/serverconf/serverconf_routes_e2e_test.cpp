// The server-settings routes against the real web server and agent in test
// mode: replies passed on byte for byte, the path's version winning over the
// body's, and the activity entries before or after the agent.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/call.h"
#include "base/json.h"
#include "support/panel_process.h"
#include "support/stored_outcome.h"

namespace {

namespace json = base::json;
using testenv::PanelProcess;

// The tests drive the settings routes over HTTP as a logged-in user and compare up to three traces
// of a request: the reply, the newest activity text and the agent's log. Every test has a panel
// process of its own, so an activity or log line cannot stem from another test. The client is
// declared after the panel and is therefore destroyed first. Activity is read from the front, so a
// check has to follow its request before a later one adds an entry.
class ServerConfE2E : public ::testing::Test {
 protected:
  void SetUp() override { c = p.loggedIn(); }
  PanelProcess p;
  std::unique_ptr<testenv::HttpClient> c;
};

TEST_F(ServerConfE2E, DatabaseServerReplyPassesUnchanged) {
  auto r = c->get("/api/dbserver");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("cache-control"), "");
  json::Raw direct;
  // The expected bytes come from a second call to the agent that bypasses the web server. The call
  // answers an error value, which is false on success.
  ASSERT_FALSE(agent::CallRaw("dbserver.get", nullptr, &direct));
  EXPECT_EQ(r.body, direct.text) << "the agent's bytes, no line feed added";

  // 5001 lies one above the upper limit of 5000 that the refusal names.
  auto refused = c->post("/api/dbserver", R"({"values":{"max_connections":"5001"},"extra":""})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(testenv::ErrorOf(refused), "Max. Verbindungen: Zahl zwischen 10 und 5000");
  EXPECT_EQ(p.activityTexts().front(), "Datenbankserver-Einstellungen geändert") << "written before the agent refused";

  auto started = c->post("/api/dbserver", R"({"values":{"max_connections":"300"},"extra":"long_query_time = 2"})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.header("content-type"), "application/json");
  // A search backwards from position 0 can only match at the start, so this is a prefix test that
  // leaves the job's id open.
  EXPECT_EQ(started.body.rfind(R"({"job":")", 0), 0u) << started.body;
  EXPECT_EQ(c->post("/api/dbserver", "").status, 400);

  // The agent stays down for the rest of the test, so requests that need it have to come before
  // this line.
  p.stopAgent();
  auto down = c->get("/api/dbserver");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(c->get("/api/php/8.2/settings").status, 400) << "the PHP settings answer 400";
}

TEST_F(ServerConfE2E, PHPSettingsOfThePathsVersion) {
  auto unknown = c->get("/api/php/7.4/settings");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(testenv::ErrorOf(unknown), "PHP-Version ist nicht installiert");
  auto shown = c->get("/api/php/8.3/settings");
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.header("content-type"), "application/json");
  EXPECT_NE(shown.body.find(R"("file":"/etc/php/8.3/fpm/conf.d/99-kovra.ini")"), std::string::npos) << shown.body;

  // The count is taken first because the log is compared before and after the loop, not expected
  // to be empty.
  const size_t writes = testenv::Occurrences(p.agent().logText(), "[test] schreibe");
  // The first three bodies are valid JSON but no objects; the last two are no complete JSON at
  // all.
  for (const char* body : {"[1,2]", "null", "\"text\"", "", "{"}) {
    auto r = c->post("/api/php/8.3/settings", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(testenv::ErrorOf(r), "ungültige Anfrage") << body;
  }
  EXPECT_EQ(testenv::Occurrences(p.agent().logText(), "[test] schreibe"), writes) << "the agent was not asked";

  auto refused = c->post("/api/php/8.3/settings", R"({"values":{},"extra":"extension = x.so","cli":false})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(testenv::ErrorOf(refused), "extension ist aus Sicherheitsgründen nicht erlaubt");
  // Unlike the database settings above, a refused PHP change leaves no entry.
  EXPECT_NE(p.activityTexts().front(), "PHP 8.3: Server-Einstellungen gespeichert");

  // The body names 7.4 while the path names 8.3, and cli asks for the second of the two files
  // checked below.
  auto saved = c->post("/api/php/8.3/settings", R"({"version":"7.4","values":{"memory_limit":"256M"},"extra":"","cli":true})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"ok\":true}\n");
  const std::string log = p.agent().logText();
  EXPECT_NE(log.find("[test] schreibe /etc/php/8.3/fpm/conf.d/99-kovra.ini"), std::string::npos) << log;
  EXPECT_NE(log.find("[test] schreibe /etc/php/8.3/cli/conf.d/99-kovra.ini"), std::string::npos) << log;
  EXPECT_EQ(log.find("/etc/php/7.4/"), std::string::npos) << log;
  EXPECT_EQ(p.activityTexts().front(), "PHP 8.3: Server-Einstellungen gespeichert");
}

TEST_F(ServerConfE2E, ExtensionChangesAreRecordedBeforeTheAgent) {
  auto removed = c->post("/api/php/8.3/ext", R"({"name":"xdebug","install":false})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body.rfind(R"({"job":")", 0), 0u) << removed.body;
  EXPECT_EQ(p.activityTexts().front(), "PHP 8.3: Erweiterung xdebug entfernt");

  // The entry below says "installiert" although the agent refused: it tells of the request, not of
  // its outcome.
  auto refused = c->post("/api/php/8.3/ext", R"({"name":"evil","install":true})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(testenv::ErrorOf(refused), "ungültige Erweiterung oder Version");
  EXPECT_EQ(p.activityTexts().front(), "PHP 8.3: Erweiterung evil installiert");
  EXPECT_EQ(c->post("/api/php/8.3/ext", R"({"name":1})").status, 400);
}

}  // namespace
