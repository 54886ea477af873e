// The firewall: ufw's listings read back, the guard that keeps SSH and the
// panel open, the checks of a new rule, the test-mode stand-in, and the ufw
// command lines outside test mode (against a ufw stand-in that records them).
#include "agent/system/firewall.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/jobs.h"
#include "base/identity.h"
#include "system_env.h"

namespace {

using system_test::SystemEnv;
using namespace std::chrono_literals;

// Fixed needs, each a port with its protocol and a label, handed straight to the guard so that its
// cases depend neither on sshd nor on PANEL_LISTEN.
std::vector<agent::FWNeed> sshAndPanel() { return {{"22/tcp", "SSH"}, {"8443/tcp", "Tarvolo"}}; }

// Fills just the fields the guard cases vary. An IPv6 twin carries the same To and From as its
// IPv4 rule and differs in the V6 flag alone.
agent::FWRule rule(const std::string& to, const std::string& action, const std::string& from, bool v6 = false) {
  agent::FWRule r;
  r.To = to;
  r.Action = action;
  r.From = from;
  r.V6 = v6;
  return r;
}

// The rule number has to be read from the listing, not counted: the last entry stands at index 8
// but is number 10. ufw deletes an active rule by this number, so a counted one could remove a
// different rule.
TEST(ParseUFW, NumberedListing) {
  auto l = agent::parseUFW(testenv::ReadText(testenv::SourceDir() + "/tests/agent/system/fixtures/ufw-numbered.txt"));
  EXPECT_TRUE(l.active);
  ASSERT_EQ(l.rules.size(), 9u);
  // The V6 flag follows the "(v6)" mark, not the look of the addresses: entry 6 has the mark in
  // its first column and is true, while entry 8 has an IPv6 source without a mark and is false.
  // The direction is dropped from Action, so ALLOW OUT and ALLOW IN both read ALLOW, and only Raw
  // still tells them apart.
  struct Want {
    int num;
    const char *to, *action, *from;
    bool v6;
    const char *comment, *raw;
  } want[] = {
      {1, "1:1000/tcp", "DENY", "198.51.100.1", false, "", "1:1000/tcp                 DENY IN     198.51.100.1"},
      {2, "22/tcp", "ALLOW", "Anywhere", false, "SSH",
       "22/tcp                     ALLOW IN    Anywhere                   # SSH"},
      {3, "Anywhere", "DENY", "203.0.113.7", false, "", "Anywhere                   DENY IN     203.0.113.7"},
      {4, "8443/tcp", "ALLOW", "203.0.113.9", false, "Büro",
       "8443/tcp                   ALLOW IN    203.0.113.9                # Büro"},
      {5, "53/udp", "ALLOW", "Anywhere", false, "", "53/udp                     ALLOW OUT   Anywhere"},
      {6, "Anywhere", "DENY", "2001:db8::5", true, "", "Anywhere (v6)              DENY IN     2001:db8::5"},
      {7, "22/tcp", "ALLOW", "Anywhere", true, "SSH",
       "22/tcp (v6)                ALLOW IN    Anywhere (v6)              # SSH"},
      {8, "80/tcp", "ALLOW", "2001:db8::1", false, "", "80/tcp                     ALLOW IN    2001:db8::1"},
      {10, "8443/tcp on eth0", "LIMIT", "Anywhere on all", false, "",
       "8443/tcp on eth0           LIMIT IN    Anywhere on all"},
  };
  for (size_t i = 0; i < l.rules.size(); ++i) {
    const auto& r = l.rules[i];
    EXPECT_EQ(r.Num, want[i].num) << i;
    EXPECT_EQ(r.To, want[i].to) << i;
    EXPECT_EQ(r.Action, want[i].action) << i;
    EXPECT_EQ(r.From, want[i].from) << i;
    EXPECT_EQ(r.V6, want[i].v6) << i;
    EXPECT_EQ(r.Comment, want[i].comment) << i;
    EXPECT_EQ(r.Raw, want[i].raw) << i;
  }
  // Text without rules is no error: an inactive status reads as off, and empty text gives an empty
  // list.
  EXPECT_FALSE(agent::parseUFW("Status: inactive\n").active);
  EXPECT_TRUE(agent::parseUFW("").rules.empty());
}

// Stored rules are lines in ufw's command syntax and carry no numbers, so the reader counts them
// itself from 1.
TEST(ParseUFW, StoredRulesWhileOff) {
  auto rules = agent::parseAdded(testenv::ReadText(testenv::SourceDir() + "/tests/agent/system/fixtures/ufw-added.txt"));
  ASSERT_EQ(rules.size(), 5u);
  struct Want {
    const char *to, *action, *from;
    bool v6;
    const char *comment, *raw;
  } want[] = {
      {"1:1000/tcp", "DENY", "198.51.100.1", false, "x y",
       "deny from 198.51.100.1 to any port 1:1000 proto tcp comment 'x y'"},
      {"22/tcp", "ALLOW", "Anywhere", false, "SSH", "allow 22/tcp comment 'SSH'"},
      {"127.0.0.1 99/udp", "ALLOW", "Anywhere", false, "", "allow in on lo to 127.0.0.1 port 99 proto udp"},
      {"80/tcp", "ALLOW", "2001:db8::1", true, "", "allow from 2001:db8::1 to any port 80 proto tcp"},
      {"Anywhere", "DENY", "203.0.113.7", false, "", "deny from 203.0.113.7"},
  };
  for (size_t i = 0; i < rules.size(); ++i) {
    EXPECT_EQ(rules[i].Num, static_cast<int>(i) + 1);
    EXPECT_EQ(rules[i].To, want[i].to) << i;
    EXPECT_EQ(rules[i].Action, want[i].action) << i;
    EXPECT_EQ(rules[i].From, want[i].from) << i;
    EXPECT_EQ(rules[i].V6, want[i].v6) << i;
    EXPECT_EQ(rules[i].Comment, want[i].comment) << i;
    EXPECT_EQ(rules[i].Raw, want[i].raw) << i;
  }
  // The words are split the way a shell would do it: the quotes vanish and 'x y' stays one word.
  // Deleting a stored rule relies on this, since its line is handed back to ufw as separate
  // arguments.
  EXPECT_EQ(agent::ufwWords("deny from 198.51.100.1 comment 'x y'"),
            (std::vector<std::string>{"deny", "from", "198.51.100.1", "comment", "x y"}));
}

// A guarded rule is one whose removal could close the way to the server. The cases show that this
// depends on the whole list and not on the single rule: the same IPv4 rule for 22/tcp is guarded
// beside its twin, but no longer once a third open rule exists.
TEST(FirewallGuard, KeepsTheOpenSSHAndPanelRules) {
  // The array is not const, because markGuards writes its result into the rules themselves.
  struct Case {
    const char* name;
    std::vector<agent::FWRule> rules;
    std::vector<bool> guarded;
  } cases[] = {
      {"the open SSH pair: IPv4 guarded, its twin not",
       {rule("22/tcp", "ALLOW", "Anywhere"), rule("22/tcp", "ALLOW", "Anywhere", true)},
       {true, false}},
      {"a third open rule lifts the guard",
       {rule("22/tcp", "ALLOW", "Anywhere"), rule("22/tcp", "ALLOW", "Anywhere", true),
        rule("22/tcp", "ALLOW", "Anywhere on all")},
       {false, false, false}},
      {"a rule for one source beside the pair is guarded; a deny never",
       {rule("22/tcp", "ALLOW", "Anywhere"), rule("22/tcp", "ALLOW", "Anywhere", true),
        rule("22/tcp", "ALLOW", "203.0.113.7"), rule("22/tcp", "DENY", "203.0.113.8")},
       {true, false, true, false}},
      {"the panel's port too; other ports never",
       {rule("8443/tcp", "ALLOW", "Anywhere"), rule("80/tcp", "ALLOW", "Anywhere"), rule("22", "ALLOW", "Anywhere")},
       {true, false, false}},
  };
  // The loop variable is a plain reference for the same reason: markGuards sets Guard in place,
  // and the check after it reads the same vector.
  for (auto& c : cases) {
    agent::markGuards(c.rules, sshAndPanel());
    for (size_t i = 0; i < c.rules.size(); ++i) EXPECT_EQ(c.rules[i].Guard, c.guarded[i]) << c.name << " #" << i;
  }
}

// Ports are compared as numbers, not as text: "0022" is 22, while "2222" and "2" are not, although
// they share digits with it. A range covers the port when it lies between the ends, both included,
// so 22:22 does and 23:1000 does not. Reversed ends count as well: 1000:1 covers 22.
TEST(FirewallPorts, RangesAndLeadingZerosCoverTheNeededPort) {
  struct Case {
    const char* port;
    bool covers22;
  } cases[] = {{"22", true},       {"0022", true},   {"1:1000", true}, {"22:22", true}, {"21:23", true},
               {"1000:1", true},   {"23:1000", false}, {"2222", false}, {"2", false},   {"", false}};
  for (const auto& c : cases) EXPECT_EQ(agent::portCovers(c.port, "22/tcp"), c.covers22) << c.port;
  // The need may be a range too, and then touching part of it is enough: 40050 lies within 40000
  // to 40100 and counts, while 40101:50000 begins one past the end and does not.
  EXPECT_TRUE(agent::portCovers("40050", "40000:40100/tcp"));
  EXPECT_FALSE(agent::portCovers("40101:50000", "40000:40100/tcp"));
}

class Firewall : public SystemEnv {
 protected:
  void SetUp() override {
    SystemEnv::SetUp();
    // The tests expect 8443 as the panel's port whenever PANEL_LISTEN names none, which is why
    // that variable is unset below.
    base::SetEdition("hosting", "8443");
    ::setenv("PANEL_DATA", dir.sub("data").c_str(), 1);
    ::setenv("PANEL_LOG", dir.sub("log").c_str(), 1);
    ::unsetenv("PANEL_LISTEN");
  }
  void TearDown() override {
    // The environment belongs to the whole process, so values left here would reach the tests that
    // run later. LANGUAGE is in the list because the locale test sets it.
    for (const char* v : {"PANEL_DATA", "PANEL_LOG", "PANEL_LISTEN", "LANGUAGE"}) ::unsetenv(v);
    SystemEnv::TearDown();
  }
  // A ufw that records its locale and arguments and prints the listings of
  // the files ufw.numbered, ufw.verbose and ufw.added; it fails for
  // arguments that contain the text in ufw.fail.
  void fakeUFW() {
    // The call is recorded before anything else, so a failing command shows up in the record too.
    // The text in ufw.fail is used as a grep pattern, and the -s test is needed because an empty
    // pattern would match each command and make it fail. The three listings have their own
    // branches and are not affected by ufw.fail.
    program("ufw", "echo \"LC_ALL=$LC_ALL LANGUAGE=$LANGUAGE ufw $*\" >> " + calls() + "\nd=" + dir.path() +
                       "\ncase \"$*\" in\n"
                       "  'status numbered') cat $d/ufw.numbered 2>/dev/null ;;\n"
                       "  'status verbose') cat $d/ufw.verbose 2>/dev/null ;;\n"
                       "  'show added') cat $d/ufw.added 2>/dev/null ;;\n"
                       "  *) if [ -s $d/ufw.fail ] && echo \"$*\" | grep -q -- \"$(cat $d/ufw.fail)\"; then\n"
                       "       echo 'ERROR: Could not update running firewall' >&2; exit 1; fi ;;\n"
                       "esac");
    // This port differs from the 22 seen in test mode, so a test that finds 2222 proves that sshd
    // was asked.
    program("sshd", "echo 'port 2222'");
  }
  void listing(const std::string& name, const std::string& text) { testenv::WriteText(dir.sub(name), text); }
  // Goes through the handler and its JSON, so the member names are tested along with the values.
  // The checks are EXPECT because gtest's ASSERT macros can only be used in functions that return
  // void.
  agent::FWStatus status() {
    auto r = call("fw.status");
    EXPECT_FALSE(r.err) << r.err.text();
    agent::FWStatus st;
    EXPECT_FALSE(base::json::Unmarshal(r.value.text, st)) << r.value.text;
    return st;
  }
  // Takes the reply of a request that started a job and polls job.get until the job leaves
  // "running". It waits at most 500 times 10 ms, about 5 seconds, and then returns the last state,
  // so a stuck job fails the caller's check of Status instead of hanging the test.
  agent::Job finished(const base::Result<base::json::Raw>& started) {
    EXPECT_FALSE(started.err) << started.err.text();
    std::map<std::string, std::string> reply;
    EXPECT_FALSE(base::json::Unmarshal(started.value.text, reply));
    agent::Job job;
    const agent::Handler* get = agent::Lookup("job.get");
    for (int i = 0; i < 500; ++i) {
      auto r = agent::safeCall(*get, base::json::ToRaw(base::json::Object().set("id", reply["job"])));
      EXPECT_FALSE(base::json::Unmarshal(r.value.text, job));
      if (job.Status != "running") break;
      std::this_thread::sleep_for(10ms);
    }
    return job;
  }
};

// Test mode keeps the accepted rules of this table away from a real ufw. They pile up in one file
// over the loop, so no case may depend on an empty list.
TEST_F(Firewall, ARuleIsCheckedInOrderBeforeAnythingRuns) {
  testMode(true);
  // 20 times three umlauts make 60 characters but 120 bytes in UTF-8. This text is accepted and
  // the same text plus "x" is refused, so the limit must count characters and not bytes.
  const std::string sixty = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "äöü";
    return s;
  }();
  // The limits are tried from both sides: 65535 is accepted and 65536 refused, 7:7 is a valid
  // range and 10:5 is not. A deny without a source is refused when it touches a needed port,
  // whatever its protocol or spelling: 8000:9000 contains 8443, and "0022" is 22. With a source it
  // is accepted, since it shuts out one address only. 23:1000 passes because it starts after 22
  // and ends before 8443.
  struct Case {
    std::string params;
    std::string error;  // "" accepted
  } cases[] = {
      {R"({"action":"Allow","port":"80"})", "ungültige Aktion"},
      {R"({"action":"allow","port":"80a"})", "Port als Zahl (z. B. 8080) oder Bereich (z. B. 30000:30100)"},
      {R"({"action":"allow","port":"123456"})", "Port als Zahl (z. B. 8080) oder Bereich (z. B. 30000:30100)"},
      {R"({"action":"allow","port":"0"})", "Port als Zahl (z. B. 8080) oder Bereich (z. B. 30000:30100)"},
      {R"({"action":"allow","port":"65536"})", "Port als Zahl (z. B. 8080) oder Bereich (z. B. 30000:30100)"},
      {R"({"action":"allow","port":"99999"})", "Port als Zahl (z. B. 8080) oder Bereich (z. B. 30000:30100)"},
      {R"({"action":"allow","port":"10:5","proto":"tcp"})", "Port als Zahl (z. B. 8080) oder Bereich (z. B. 30000:30100)"},
      {R"({"action":"allow","port":"0:10","proto":"tcp"})", "Port als Zahl (z. B. 8080) oder Bereich (z. B. 30000:30100)"},
      {R"({"action":"allow","port":"60000:65536","proto":"udp"})", "Port als Zahl (z. B. 8080) oder Bereich (z. B. 30000:30100)"},
      {R"({"action":"allow","port":"65535"})", ""},
      {R"({"action":"allow","port":"1:65535","proto":"udp"})", ""},
      {R"({"action":"allow","port":"7:7","proto":"tcp"})", ""},
      {R"({"action":"allow","port":"80","proto":"icmp"})", "ungültiges Protokoll"},
      {R"({"action":"allow","port":"30000:30100"})", "für einen Bereich bitte TCP oder UDP wählen"},
      {R"({"action":"allow","from":"abc"})", "\"abc\" ist keine IP-Adresse"},
      {R"({"action":"deny"})", "bitte einen Port oder eine IP-Adresse angeben"},
      {R"({"action":"allow","port":"80","comment":"a;b"})", "Bemerkung: höchstens 60 Zeichen, keine Sonderzeichen"},
      {std::string(R"({"action":"allow","port":"80","comment":")") + sixty + "x\"}",
       "Bemerkung: höchstens 60 Zeichen, keine Sonderzeichen"},
      {std::string(R"({"action":"allow","port":"80","comment":")") + sixty + "\"}", ""},
      {R"({"action":"deny","port":"22","proto":"udp"})",
       "dieser Port wird für den Zugang zum Server gebraucht (SSH) und kann nicht für alle gesperrt werden"},
      {R"({"action":"deny","port":"8443"})",
       "dieser Port wird für den Zugang zum Server gebraucht (Tarvolo) und kann nicht für alle gesperrt werden"},
      {R"({"action":"deny","port":"1:1000","proto":"tcp"})",
       "dieser Port wird für den Zugang zum Server gebraucht (SSH) und kann nicht für alle gesperrt werden"},
      {R"({"action":"deny","port":"0022","proto":"tcp"})",
       "dieser Port wird für den Zugang zum Server gebraucht (SSH) und kann nicht für alle gesperrt werden"},
      {R"({"action":"deny","port":"8000:9000","proto":"tcp"})",
       "dieser Port wird für den Zugang zum Server gebraucht (Tarvolo) und kann nicht für alle gesperrt werden"},
      {R"({"action":"deny","port":"22","from":"203.0.113.7"})", ""},
      {R"({"action":"deny","port":"23:1000","proto":"tcp"})", ""},
      {R"(["allow"])", "ungültige Parameter"},
  };
  for (const auto& c : cases) {
    auto r = call("fw.add", c.params);
    EXPECT_EQ(r.err.text(), c.error) << c.params;
    // An accepted rule has an empty error text, which the line above has already compared; what
    // remains is the reply.
    if (c.error.empty()) {
      EXPECT_EQ(r.value.text, R"({"ok":true})") << c.params;
    }
  }
}

TEST_F(Firewall, TestModeKeepsRulesInItsFile) {
  testMode(true);
  auto st = status();
  EXPECT_TRUE(st.Installed);
  EXPECT_FALSE(st.Active);
  EXPECT_TRUE(st.Rules.empty());
  EXPECT_EQ(st.SSHPort, 22);

  // Switching on opens every need once, also when switched on again.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(finished(call("fw.enable", R"({"on":true})")).Status, "done");
  // The file is read directly, not through fw.status, to pin its format: port, action, source and
  // comment joined by "|".
  agent::FWSim sim;
  ASSERT_FALSE(base::json::Unmarshal(testenv::ReadText(agent::simFile()), sim));
  EXPECT_TRUE(sim.Active);
  const auto needs = agent::fwNeeds();
  // The equal size proves that the second switching on added no duplicates.
  ASSERT_EQ(sim.Rules.size(), needs.size());
  for (size_t i = 0; i < needs.size(); ++i) EXPECT_EQ(sim.Rules[i], needs[i].Port + "|ALLOW|Anywhere|" + needs[i].Comment);

  // The two rules are added in this order on purpose: the allow goes to the end and the later deny
  // still goes to the front. The list is then deny, needs, 9000/udp.
  ASSERT_FALSE(call("fw.add", R"({"action":"allow","port":"9000","proto":"udp","comment":"Spiel"})").err);
  ASSERT_FALSE(call("fw.add", R"({"action":"deny","from":"203.0.113.7/32"})").err);
  st = status();
  EXPECT_TRUE(st.Active);
  ASSERT_EQ(st.Rules.size(), needs.size() + 2);
  // ufw applies the first rule that matches, so a deny behind an open allow would have no effect
  // for the blocked address.
  EXPECT_EQ(st.Rules[0].To, "Anywhere");
  EXPECT_EQ(st.Rules[0].Action, "DENY");
  EXPECT_EQ(st.Rules[0].From, "203.0.113.7");  // the host prefix dropped
  EXPECT_EQ(st.Rules.back().To, "9000/udp");
  EXPECT_EQ(st.Rules.back().Comment, "Spiel");
  EXPECT_TRUE(st.Rules[1].Guard);  // SSH
  EXPECT_EQ(st.Rules[1].To, "22/tcp");

  // Deleting checks number, text and guard.
  EXPECT_EQ(call("fw.delete", R"({"num":99,"raw":"x"})").err.text(), "Regel nicht gefunden – bitte neu laden");
  // Number 1 exists but its text differs. Numbers shift when a rule is added or deleted, so a
  // number from an old listing could hit the wrong rule; the text has to match as well.
  EXPECT_EQ(call("fw.delete", R"({"num":1,"raw":"x"})").err.text(), "die Regeln haben sich geändert – bitte neu laden");
  // Number and text are both right here, so the guard alone can be what refuses the deletion.
  EXPECT_EQ(call("fw.delete", base::json::Marshal(base::json::Object().set("num", 2).set("raw", st.Rules[1].Raw)))
                .err.text(),
            "diese Regel hält den Zugang zum Server offen und kann nicht gelöscht werden");
  ASSERT_FALSE(call("fw.delete", base::json::Marshal(base::json::Object().set("num", 1).set("raw", st.Rules[0].Raw))).err);
  EXPECT_EQ(status().Rules.size(), needs.size() + 1);

  EXPECT_EQ(finished(call("fw.enable", R"({"on":false})")).Status, "done");
  EXPECT_FALSE(status().Active);
  EXPECT_EQ(status().Rules.size(), needs.size() + 1);  // the rules stay while off
}

TEST_F(Firewall, AHandEditedTestFileIsReadAndABrokenOneRefused) {
  testMode(true);
  ::mkdir(dir.sub("data").c_str(), 0755);
  // The three entries are one without a source, one with empty fields and one complete. A missing
  // source reads as Anywhere, and the empty entry is left out of the list but keeps its place, so
  // the third is still number 3.
  testenv::WriteText(agent::simFile(), R"({"active":true,"rules":["80/tcp|ALLOW","|","x|DENY|198.51.100.1"]})");
  auto st = status();
  EXPECT_TRUE(st.Active);
  ASSERT_EQ(st.Rules.size(), 2u);  // the entry without an action is not listed
  EXPECT_EQ(st.Rules[0].From, "Anywhere");
  EXPECT_EQ(st.Rules[1].Num, 3);
  EXPECT_EQ(st.Rules[1].From, "198.51.100.1");
  // Deleting number 3 must remove the third entry of the file, not the third listed one. The entry
  // that is not listed is written back unchanged.
  ASSERT_FALSE(call("fw.delete", base::json::Marshal(base::json::Object().set("num", 3).set("raw", st.Rules[1].Raw))).err);
  EXPECT_EQ(testenv::ReadText(agent::simFile()), R"({"active":true,"rules":["80/tcp|ALLOW","|"]})");
  // A file cut short is refused by its name and stays as it is.
  testenv::WriteText(agent::simFile(), "{kaputt");
  // Reading a damaged file as empty would be worse than an error, since the next change would then
  // overwrite the rules in it.
  EXPECT_NE(call("fw.status").err.text().find(agent::simFile() + " ist beschädigt"), std::string::npos);
  EXPECT_EQ(testenv::ReadText(agent::simFile()), "{kaputt");
}

TEST_F(Firewall, ThePanelNeedFollowsTheListenAddress) {
  testMode(true);
  struct Case {
    const char* listen;
    const char* port;
  } cases[] = {{"", "8443"}, {"0.0.0.0:9443", "9443"}, {"[::1]:7443", "7443"}, {"127.0.0.1", "8443"}, {":", "8443"}};
  for (const auto& c : cases) {
    ::setenv("PANEL_LISTEN", c.listen, 1);
    // The needs are worked out anew at each call, so a changed variable takes effect at once. SSH
    // comes first and the panel second; further needs may follow, hence the lower bound on the
    // size.
    auto needs = agent::fwNeeds();
    ASSERT_GE(needs.size(), 2u);
    EXPECT_EQ(needs[0].Port, "22/tcp");
    EXPECT_EQ(needs[1].Port, std::string(c.port) + "/tcp") << c.listen;
    EXPECT_EQ(needs[1].Comment, "Tarvolo");
  }
}

TEST_F(Firewall, WithoutUfwNothingRuns) {
  isolatedPath();
  auto st = status();
  EXPECT_FALSE(st.Installed);
  EXPECT_FALSE(st.Active);
  // No ufw can be asked here, so this is the value reported in its absence.
  EXPECT_EQ(st.Incoming, "deny");
  EXPECT_TRUE(st.Rules.empty());
  EXPECT_EQ(st.SSHPort, 22);
  // The raw text is checked because the parsed vector would look the same if the member were
  // missing.
  EXPECT_EQ(call("fw.status").value.text.find(R"("rules":[])") != std::string::npos, true);
  EXPECT_EQ(call("fw.delete", R"({"num":1,"raw":""})").err.text(), "Regel nicht gefunden – bitte neu laden");
}

// The caller's locale is set to German, so the record would show it if it reached ufw. The output
// is read by its English words, such as "Status: inactive", and a translated ufw would not be
// understood.
TEST_F(Firewall, UfwRunsInTheCLocaleWithDeniesInFront) {
  fakeUFW();
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("LANGUAGE", "de", 1);
  ASSERT_FALSE(call("fw.add", R"({"action":"allow","port":"30000:30100","proto":"udp"})").err);
  // The blanks around the address and the /32 of a single host are dropped, while the /64 in the
  // next request is a real network and stays.
  ASSERT_FALSE(call("fw.add", R"({"action":"deny","from":" 203.0.113.7/32 ","comment":"Angreifer"})").err);
  ASSERT_FALSE(call("fw.add", R"({"action":"deny","from":"2001:db8::/64","port":"22","proto":"tcp"})").err);
  // Comparing the whole record also shows that each added rule costs exactly one ufw call. The
  // denies use prepend, which puts them before the allow rules.
  EXPECT_EQ(callLines(), (std::vector<std::string>{
                             "LC_ALL=C LANGUAGE=C ufw allow proto udp from any to any port 30000:30100",
                             "LC_ALL=C LANGUAGE=C ufw prepend deny from 203.0.113.7 to any comment Angreifer",
                             "LC_ALL=C LANGUAGE=C ufw prepend deny proto tcp from 2001:db8::/64 to any port 22",
                         }));
  // A failed deny is reported, never appended behind the allow rules.
  listing("ufw.fail", "deny");
  auto r = call("fw.add", R"({"action":"deny","from":"198.51.100.1"})");
  EXPECT_EQ(r.err.text(), "ufw: ERROR: Could not update running firewall");
  // Three calls from before plus the failed one: a fifth would mean that the deny had been tried
  // again in another form.
  EXPECT_EQ(callLines().size(), 4u);
  // The SSH port comes from sshd.
  EXPECT_EQ(call("fw.add", R"({"action":"deny","port":"2222"})").err.text(),
            "dieser Port wird für den Zugang zum Server gebraucht (SSH) und kann nicht für alle gesperrt werden");
}

// While ufw is active, the request is checked against a fresh listing and the rule is then deleted
// by its number.
TEST_F(Firewall, ActiveRulesAreDeletedByNumber) {
  fakeUFW();
  listing("ufw.numbered", testenv::ReadText(fixture("ufw-numbered.txt")));
  // Incoming is "allow" here, unlike the "deny" reported without ufw, so the value can only come
  // from this text.
  listing("ufw.verbose", "Status: active\nDefault: allow (incoming), allow (outgoing), disabled (routed)\n");
  auto st = status();
  EXPECT_TRUE(st.Active);
  EXPECT_EQ(st.Incoming, "allow");
  EXPECT_EQ(st.SSHPort, 2222);
  EXPECT_EQ(st.Needs[0].Port, "2222/tcp");
  ASSERT_EQ(st.Rules.size(), 9u);
  ::unlink(calls().c_str());
  ASSERT_FALSE(call("fw.delete", base::json::Marshal(base::json::Object().set("num", 3).set("raw", st.Rules[2].Raw))).err);
  // Only the last line is compared, because the listings are recorded as well. With --force, ufw
  // does not ask for confirmation, which nobody could answer here.
  EXPECT_EQ(callLines().back(), "LC_ALL=C LANGUAGE=C ufw --force delete 3");
}

// An inactive ufw shows no numbered rules, so the list comes from "show added" instead.
TEST_F(Firewall, StoredRulesAreListedAndDeletedWhileOff) {
  fakeUFW();
  listing("ufw.numbered", "Status: inactive\n");
  listing("ufw.verbose", "Status: inactive\n");
  listing("ufw.added", testenv::ReadText(fixture("ufw-added.txt")));
  auto st = status();
  EXPECT_FALSE(st.Active);
  ASSERT_EQ(st.Rules.size(), 5u);
  ::unlink(calls().c_str());
  ASSERT_FALSE(call("fw.delete", base::json::Marshal(base::json::Object().set("num", 1).set("raw", st.Rules[0].Raw))).err);
  EXPECT_EQ(callLines().back(), "LC_ALL=C LANGUAGE=C ufw --force delete deny from 198.51.100.1 to any port 1:1000 proto tcp comment x y");
}

// The order protects the connection in use: were ufw enabled before the SSH and panel ports are
// open, the default deny could lock the user out.
TEST_F(Firewall, SwitchingOnOpensTheNeedsFirst) {
  fakeUFW();
  auto job = finished(call("fw.enable", R"({"on":true})"));
  EXPECT_EQ(job.Status, "done") << job.Error;
  EXPECT_EQ(job.Title, "Firewall einschalten");
  EXPECT_NE(job.Log.find("Gebe frei, was der Server braucht:\n  2222/tcp (SSH)\n  8443/tcp (Tarvolo)\n"), std::string::npos)
      << job.Log;
  auto lines = callLines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "LC_ALL=C LANGUAGE=C ufw allow 2222/tcp comment SSH");
  EXPECT_EQ(lines[1], "LC_ALL=C LANGUAGE=C ufw allow 8443/tcp comment Tarvolo");
  // The last three commands are counted from the end, since more needs may be opened between the
  // panel's and these.
  EXPECT_EQ(lines[lines.size() - 3], "LC_ALL=C LANGUAGE=C ufw default deny incoming");
  EXPECT_EQ(lines[lines.size() - 2], "LC_ALL=C LANGUAGE=C ufw default allow outgoing");
  EXPECT_EQ(lines.back(), "LC_ALL=C LANGUAGE=C ufw --force enable");

  // A need that cannot be opened stops before ufw is enabled.
  ::unlink(calls().c_str());
  // The SSH port still opens and the panel's fails, so the job must end there. The failed allow is
  // then the last recorded call, with neither the defaults nor the enable after it.
  listing("ufw.fail", "8443");
  job = finished(call("fw.enable", R"({"on":true})"));
  EXPECT_EQ(job.Status, "failed");
  EXPECT_EQ(job.Error, "ufw: ERROR: Could not update running firewall");
  EXPECT_EQ(callLines().back(), "LC_ALL=C LANGUAGE=C ufw allow 8443/tcp comment Tarvolo");

  // ufw.fail is still in place, but "disable" does not contain 8443 and therefore succeeds.
  job = finished(call("fw.enable", R"({"on":false})"));
  EXPECT_EQ(job.Title, "Firewall ausschalten");
  EXPECT_EQ(callLines().back(), "LC_ALL=C LANGUAGE=C ufw disable");
}

}  // namespace
