// The system area's routes end to end, on the real agent and web process in
// test mode: relayed replies, statuses, and the activity entries they leave.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/panel_process.h"

namespace {

// All cases share one panel, so firewall rules and activity entries left by one case are still
// there in the next. Counts therefore look for a text that one case owns or compare with a count
// taken just before. The case that stops the agent has to run last.
class SystemRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { panel_ = new testenv::PanelProcess(); }
  static void TearDownTestSuite() {
    delete panel_;
    panel_ = nullptr;
  }
  // A fresh login for every case, so a session is not carried from one to the next.
  void SetUp() override { c = panel_->loggedIn(); }

  std::string activity() { return c->get("/api/activity").body; }
  // Counts entries whose text is exactly the given one. Marshal supplies the escaping and both
  // quotes, so a longer entry that merely begins with the same words does not match.
  size_t activityCount(const std::string& text) {
    const std::string a = activity(), needle = "\"text\":" + base::json::Marshal(text);
    size_t n = 0;
    for (size_t p = a.find(needle); p != std::string::npos; p = a.find(needle, p + 1)) ++n;
    return n;
  }
  // Tells who wrote a reply: what is passed on from the agent carries the bare type, while the web
  // side's own JSON adds a charset.
  static bool rawRelay(const testenv::HttpReply& r) { return r.header("content-type") == "application/json"; }

  static testenv::PanelProcess* panel_;
  std::unique_ptr<testenv::HttpClient> c;
};
testenv::PanelProcess* SystemRoutes::panel_ = nullptr;

TEST_F(SystemRoutes, FirewallRulesAreAddedAndDeletedWithActivity) {
  auto st = c->get("/api/firewall");
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_TRUE(rawRelay(st));
  // A header that is absent reads as "". The web side's own host information below does set
  // no-store.
  EXPECT_EQ(st.header("cache-control"), "");
  EXPECT_NE(st.body.find(R"("installed":true)"), std::string::npos) << st.body;
  EXPECT_NE(st.body.back(), '\n');  // the agent's bytes, nothing added

  auto on = c->post("/api/firewall/enable", R"({"on":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  // Switching the firewall on runs as a job, so the reply holds a job id instead of an ok.
  EXPECT_EQ(on.body.find("{\"job\":\""), 0u) << on.body;

  const std::string added = "Firewall-Regel hinzugefügt";
  EXPECT_EQ(activityCount(added), 0u);
  auto add = c->post("/api/firewall/rules", R"({"action":"deny","from":"198.51.100.77"})");
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(add.body, R"({"ok":true})");
  EXPECT_EQ(activityCount(added), 1u);

  // An array, text that is not JSON and an empty body are all turned away with the same message.
  for (const char* body : {"[\"deny\"]", "kaputt", ""}) {
    auto bad = c->post("/api/firewall/rules", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(testenv::ErrorOf(bad), "ungültige Anfrage") << body;
  }
  // Valid JSON, but the rule names no source and would shut the SSH port to everyone, so it is
  // refused on its content.
  auto refused = c->post("/api/firewall/rules", R"({"action":"deny","port":"22"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(testenv::ErrorOf(refused),
            "dieser Port wird für den Zugang zum Server gebraucht (SSH) und kann nicht für alle gesperrt werden");
  // Still 1: none of the four refused requests left an entry.
  EXPECT_EQ(activityCount(added), 1u);

  // The deny stands first; deleting it needs its current text.
  st = c->get("/api/firewall");
  // Raw keeps a member's JSON text as it came, quotes and escapes included, so the rule's text can
  // be sent back without being encoded again.
  struct Rules {
    std::vector<std::map<std::string, base::json::Raw>> rules;
    static constexpr auto jsonFields() { return std::tuple{base::json::field("rules", &Rules::rules)}; }
  } listed;
  ASSERT_FALSE(base::json::Unmarshal(st.body, listed)) << st.body;
  ASSERT_FALSE(listed.rules.empty());
  EXPECT_EQ(listed.rules[0]["from"].text, "\"198.51.100.77\"");
  const std::string raw = listed.rules[0]["raw"].text;
  // The number alone does not identify a rule, because positions shift when rules come and go.
  // Number 1 exists here, but its text is not "anders", so nothing is deleted.
  auto stale = c->post("/api/firewall/rules/delete", R"({"num":1,"raw":"anders"})");
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(testenv::ErrorOf(stale), "die Regeln haben sich geändert – bitte neu laden");
  // raw already carries its quotes, which is why it is joined in without any.
  auto del = c->post("/api/firewall/rules/delete", R"({"num":1,"raw":)" + raw + "}");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(activityCount("Firewall-Regel gelöscht"), 1u);
}

TEST_F(SystemRoutes, ExtraAddressesRelayTheAgentsAnswer) {
  auto list = c->get("/api/system/ips");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(rawRelay(list));
  EXPECT_NE(list.body.find(R"("name":"eth0")"), std::string::npos) << list.body;

  auto saved = c->post("/api/system/ips", R"({"iface":"eth0","addrs":["192.0.2.30"]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(rawRelay(saved));
  EXPECT_EQ(saved.body, R"({"addrs":["192.0.2.30/32"],"ok":true})");
  EXPECT_EQ(activityCount("Zusätzliche IP-Adressen auf eth0 gespeichert"), 1u);

  // A string where the list belongs is an invalid request; the next one has the right shape and is
  // refused because of the address itself.
  auto bad = c->post("/api/system/ips", R"({"iface":"eth0","addrs":"192.0.2.30"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(testenv::ErrorOf(bad), "ungültige Anfrage");
  auto refused = c->post("/api/system/ips", R"({"iface":"eth0","addrs":["203.0.113.10"]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(testenv::ErrorOf(refused), "203.0.113.10 ist schon auf dem Server eingerichtet");
  EXPECT_EQ(activityCount("Zusätzliche IP-Adressen auf eth0 gespeichert"), 1u);
}

// This reply is put together by the web side instead of being relayed, so it carries the charset
// and must not be cached.
TEST_F(SystemRoutes, HostInformationAddsTheWebSidesOwnFacts) {
  auto info = c->get("/api/system/info");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(info.header("cache-control"), "no-store");
  // Raw values let members of any shape be read, so the case can look at single ones without
  // knowing the whole record.
  std::map<std::string, base::json::Raw> members;
  ASSERT_FALSE(base::json::Unmarshal(info.body, members)) << info.body;
  EXPECT_EQ(members.count("sys"), 1u);
  EXPECT_EQ(members.count("hostname"), 1u) << info.body;
  EXPECT_NE(members["panel"].text.find(R"("name":"Tarvolo")"), std::string::npos) << members["panel"].text;
  // The quote after the colon matters: the level is sent as a string here, not as a number.
  EXPECT_NE(members["panel"].text.find(R"("level":")"), std::string::npos);

  for (const char* path : {"/api/system/components", "/api/system/timezones"}) {
    auto r = c->get(path);
    EXPECT_EQ(r.status, 200) << path << r.body;
    EXPECT_TRUE(rawRelay(r)) << path;
  }
  auto unknown = c->get("/api/services/telnet");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(testenv::ErrorOf(unknown), "unbekannter Dienst");
}

TEST_F(SystemRoutes, TimeAndResolversPassTheBodyOnUnchanged) {
  // The array is valid JSON and no object. It still reaches the agent, so the web side does not
  // check the shape of this body.
  auto r = c->post("/api/system/time", R"(["Europe/Berlin"])");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(testenv::ErrorOf(r), "ungültige Parameter");  // the agent's word, not the web side's
  auto dns = c->post("/api/system/dns", "nicht json");
  EXPECT_EQ(dns.status, 400);
  EXPECT_EQ(testenv::ErrorOf(dns), "ungültige Anfrage");
  // A refused change leaves no entry.
  EXPECT_EQ(activityCount("Systemzeit geändert"), 0u);
}

TEST_F(SystemRoutes, PowerAndProcesses) {
  auto reboot = c->post("/api/system/power", R"({"op":"reboot"})");
  ASSERT_EQ(reboot.status, 200) << reboot.body;
  EXPECT_EQ(reboot.header("content-type"), "application/json; charset=utf-8");
  EXPECT_NE(reboot.body.find(R"("scheduled":)"), std::string::npos) << reboot.body;
  EXPECT_EQ(activityCount("Server-Neustart in 1 Minute angesetzt"), 1u);
  auto halt = c->post("/api/system/power", R"({"op":"halt"})");
  EXPECT_EQ(halt.status, 400);
  EXPECT_EQ(testenv::ErrorOf(halt), "unbekannte Aktion");

  // An id that is not a number gets the same answer as a process that may not be ended.
  auto abc = c->post("/api/tasks/abc/kill", "");
  EXPECT_EQ(abc.status, 400);
  EXPECT_EQ(testenv::ErrorOf(abc), "dieser Prozess kann nicht beendet werden");

  // The test needs a process of its own that may be signalled. The sleep ends after 30 seconds by
  // itself, so an aborted case leaves nothing behind for long, and _exit keeps a failed exec from
  // running the test's code a second time in the child.
  pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A failed fork gives -1, and kill with -1 would signal every process the user may reach, so the
  // case has to stop here.
  ASSERT_GT(child, 0);
  const std::string pid = std::to_string(child);
  // KILL is used when it is written exactly so. An empty body, a lower case name and a body that
  // is no object all fall back to TERM.
  struct Case {
    const char* body;
    const char* signal;
  } cases[] = {{"", "TERM"}, {R"({"signal":"kill"})", "TERM"}, {R"({"signal":"KILL"})", "KILL"}, {"[1]", "TERM"}};
  // The child is not waited for inside the loop. Even once a signal has ended it, its pid stays
  // taken until waitpid, so the later requests still find a process and cannot hit a stranger.
  for (const auto& k : cases) {
    const std::string text = "Prozess " + pid + " beendet (" + k.signal + ")";
    // Three of the four rows produce the same TERM text, so the count grows from row to row and
    // each is measured against its own start.
    const size_t before = activityCount(text);
    auto r = c->post("/api/tasks/" + pid + "/kill", k.body);
    EXPECT_EQ(r.status, 200) << k.body << r.body;
    // The line feed at the end marks a reply encoded by the web side; the relayed {"ok":true} of
    // the firewall route has none.
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    EXPECT_EQ(activityCount(text), before + 1) << k.body;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  auto tasks = c->get("/api/tasks");
  ASSERT_EQ(tasks.status, 200);
  EXPECT_EQ(tasks.body.find("{\"procs\":["), 0u) << tasks.body.substr(0, 80);
}

TEST_F(SystemRoutes, EveryRouteNeedsASession) {
  auto anon = panel_->client();
  for (const char* path : {"/api/firewall", "/api/system/ips", "/api/system/info", "/api/tasks"}) {
    EXPECT_EQ(anon->get(path).status, 401) << path;
  }
  // The rule itself is well formed, so the missing session is what is left to cause the 401.
  EXPECT_EQ(anon->post("/api/firewall/rules", R"({"action":"allow","port":"80"})").status, 401);
}

// Last: the agent does not come back.
TEST_F(SystemRoutes, ZZWithoutTheAgentReadsAnswer502AndChanges400) {
  panel_->stopAgent();
  const std::string unreachable = "Agent nicht erreichbar – läuft der Dienst kovra-agent?";
  for (const char* path : {"/api/firewall", "/api/system/ips", "/api/system/info", "/api/system/components"}) {
    auto r = c->get(path);
    EXPECT_EQ(r.status, 502) << path;
    EXPECT_EQ(testenv::ErrorOf(r), unreachable) << path;
    // The web side could still supply its own facts, but it must not send half a reply that looks
    // complete.
    EXPECT_EQ(r.body.find("\"sys\""), std::string::npos) << path;
  }
  auto add = c->post("/api/firewall/rules", R"({"action":"allow","port":"80"})");
  // The same failure and the same message, but a change answers 400 where the reads above answer
  // 502.
  EXPECT_EQ(add.status, 400);
  EXPECT_EQ(testenv::ErrorOf(add), unreachable);
  // The single service is a read as well, yet it answers 400 like the changes.
  EXPECT_EQ(c->get("/api/services/nginx").status, 400);
}

}  // namespace
