// The system actions on the real agent's socket, in test mode: each answers
// with its reply, changes are only logged, and ending a process never
// reaches the panel itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "agent/apt_result.h"
#include "agent/call.h"
#include "agent/jobs.h"
#include "agent/system/resolvers.h"
#include "agent/system/services.h"
#include "support/panel_process.h"

namespace {

using namespace std::chrono_literals;

// The four tests share one panel process, started before the first and stopped after the last, so
// its agent's log grows from test to test. A check on that log can therefore see lines that an
// earlier test caused, and its expected lines must be specific enough to stand on their own.
class SystemSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { panel_ = new testenv::PanelProcess(); }
  static void TearDownTestSuite() {
    delete panel_;
    panel_ = nullptr;
  }
  // Goes through the agent's client call and hands back the reply as plain JSON text, so a test
  // can compare bytes or parse it as it likes. Empty params are sent as no parameter at all (a
  // null pointer), not as an empty text. After an error the value stays empty and only err counts.
  static base::Result<std::string> call(const std::string& action, const std::string& params = "") {
    base::json::Raw p(params), data;
    base::Error e = agent::CallRaw(action, params.empty() ? nullptr : &p, &data);
    if (e) return e;
    return data.text;
  }
  static std::string agentLog() { return panel_->agent().logText(); }
  static testenv::PanelProcess* panel_;
};
testenv::PanelProcess* SystemSocket::panel_ = nullptr;

TEST_F(SystemSocket, ServiceDetailIsTheSample) {
  auto r = call("service.detail", R"({"name":"php8.3-fpm"})");
  ASSERT_FALSE(r.err) << r.err.text();
  agent::ServiceDetail d;
  ASSERT_FALSE(base::json::Unmarshal(r.value, d));
  EXPECT_EQ(d.Description, "Testdienst php8.3-fpm");
  EXPECT_EQ(d.Active + " " + d.Sub + " " + d.Enabled, "active running enabled");
  EXPECT_EQ(d.PID, "1234");
  // The sample's memory is a plain number of bytes: 48 * 1024 * 1024 = 50331648.
  EXPECT_EQ(d.Memory, 50331648);
  EXPECT_EQ(d.Restarts, "0");
  EXPECT_EQ(d.Unit, "/lib/systemd/system/php8.3-fpm.service");
  auto since = base::Time::ParseRFC3339(d.Since);
  ASSERT_FALSE(since.err) << d.Since;
  // The sample's start time moves with the clock, so the test checks an age and not a fixed date.
  // The window from 26 up to 27 hours leaves room for the time that passes between the reply and
  // this line.
  const auto age = base::Time::Now().Sub(since.value);
  EXPECT_TRUE(age >= 26h && age < 27h) << d.Since;
  // "<local date>T<time> <name>[1234]: …" three hours ago, without a zone.
  const std::string threeHoursAgo = base::Time::Now().Add(-3h).Format("%Y-%m-%dT%H:");
  // The format stops after the hour, as in "2026-01-02T03:", because minutes and seconds may move
  // on between the agent's answer and this line.
  EXPECT_EQ(d.Problems.substr(0, threeHoursAgo.size()), threeHoursAgo) << d.Problems;
  // A local "YYYY-MM-DDTHH:MM:SS" is 19 characters long. That a space follows at once shows that
  // no zone was appended.
  EXPECT_EQ(d.Problems.substr(19), " php8.3-fpm[1234]: [warn] Beispielwarnung aus dem Testmodus");
  EXPECT_EQ(d.ConfigTitle, "Konfiguration (Testmodus)");
  EXPECT_EQ(d.Config, "# im Testmodus wird keine echte Konfiguration gelesen\n");
  EXPECT_TRUE(d.ConfigFiles.empty());
  EXPECT_EQ(d.Test, "Konfiguration ist gültig.");
  EXPECT_TRUE(d.TestOK);
  // Test mode does not answer the sample for just any name: a service the agent does not know is
  // still refused.
  EXPECT_EQ(call("service.detail", R"({"name":"php7.4-fpm"})").err.text(), "unbekannter Dienst");
}

TEST_F(SystemSocket, ReadingActions) {
  auto info = call("system.info");
  ASSERT_FALSE(info.err) << info.err.text();
  std::map<std::string, base::json::Raw> members;
  ASSERT_FALSE(base::json::Unmarshal(info.value, members));
  // The values depend on the machine, so the number of members stands in for the shape of the
  // reply. Adding a member to system.info means changing this number too.
  EXPECT_EQ(members.size(), 14u) << info.value;
  EXPECT_EQ(members.count("hostname"), 1u);

  auto zones = call("system.timezones");
  ASSERT_FALSE(zones.err);
  EXPECT_NE(zones.value.find(R"("Europe/Berlin")"), std::string::npos);

  auto components = call("system.components");
  ASSERT_FALSE(components.err);
  // Reading into a map of strings is a check as well: a component with a member that is not a
  // string makes Unmarshal fail.
  std::vector<std::map<std::string, std::string>> list;
  ASSERT_FALSE(base::json::Unmarshal(components.value, list));
  EXPECT_EQ(list.size(), 8u);
}

TEST_F(SystemSocket, ChangesAreOnlyLogged) {
  // The members are spelled "Timezone" and "NTP" here and in lower case in other tests; both work
  // because names are matched without regard to case.
  auto t = call("system.time", R"({"Timezone":"Europe/Berlin","NTP":false})");
  ASSERT_FALSE(t.err) << t.err.text();
  // rfind with position 0 looks only at the start of the text, so a result of 0 means "begins
  // with".
  EXPECT_EQ(t.value.rfind(R"({"now":")", 0), 0u) << t.value;
  EXPECT_EQ(call("system.time", R"(["Europe/Berlin"])").err.text(), "ungültige Parameter");

  auto dns = call("system.dns", R"({"Servers":["1.1.1.1","2606:4700:4700::1111"]})");
  ASSERT_FALSE(dns.err) << dns.err.text();
  EXPECT_EQ(dns.value.find(R"({"dns":)"), 0u) << dns.value;
  EXPECT_NE(dns.value.find(R"("dns_managed":")"), std::string::npos) << dns.value;
  // One bad entry refuses the whole list, although the address before it is valid, and the message
  // quotes the entry at fault.
  EXPECT_EQ(call("system.dns", R"({"Servers":["9.9.9.9","abc"]})").err.text(), "\"abc\" ist keine IP-Adresse");

  auto power = call("system.power", R"({"Op":"reboot"})");
  ASSERT_FALSE(power.err) << power.err.text();
  EXPECT_EQ(power.value, R"({"scheduled":false})");  // the host's own state: nothing was planned
  EXPECT_EQ(call("system.power", R"({"Op":"halt"})").err.text(), "unbekannte Aktion");

  // Taken only after all the calls above, because the checks below look for lines from the time,
  // DNS and power actions and from a refused call.
  const std::string log = agentLog();
  // Which file would be written depends on what manages the resolvers on the machine running the
  // test, so the expected line is chosen at run time.
  const std::string written = agent::resolvers().Manager == "systemd-resolved"
                                  ? "[test] schreibe /etc/systemd/resolved.conf.d/panel-dns.conf"
                                  : "[test] schreibe /etc/resolv.conf";
  for (const std::string& line : {std::string("[test] timedatectl set-timezone Europe/Berlin"),
                                  std::string("[test] timedatectl set-ntp false"), written,
                                  std::string("[test] shutdown -r +1 Neustart über das Panel")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
  }
  // A refused call leaves a line too, with the action's name in front of the message the caller
  // got.
  EXPECT_NE(log.find("system.dns: Fehler: \"abc\" ist keine IP-Adresse"), std::string::npos) << log;
}

TEST_F(SystemSocket, PackageJobsEndWithTheSamplePackages) {
  for (const char* action : {"apt.check", "apt.upgrade"}) {
    // The action only starts the work and replies at once with the job's id; the outcome has to be
    // fetched with job.get.
    auto started = call(action);
    ASSERT_FALSE(started.err) << started.err.text();
    std::map<std::string, std::string> reply;
    ASSERT_FALSE(base::json::Unmarshal(started.value, reply));
    ASSERT_EQ(reply.size(), 1u) << started.value;
    agent::Job job;
    // At most 500 rounds with 20 ms between them, so about ten seconds. A job that hangs leaves
    // the loop as "running" and fails the status check below instead of blocking the test run.
    for (int i = 0; i < 500; ++i) {
      ASSERT_FALSE(agent::Call("job.get", base::json::Object().set("id", reply["job"]), job));
      if (job.Status != "running") break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(job.Status, "done") << action;
    agent::AptResult result;
    ASSERT_FALSE(base::json::Unmarshal(job.Result.text, result)) << job.Result.text;
    // Writing the packages back as JSON compares the names, versions, security flags and their
    // order in one step.
    EXPECT_EQ(base::json::Marshal(result.Packages),
              R"([{"name":"openssl","from":"3.0.15-1","to":"3.0.16-1","security":true},)"
              R"({"name":"nginx","from":"1.22.1-9","to":"1.22.1-9+deb12u1","security":false}])");
    EXPECT_FALSE(result.RebootRequired);
    EXPECT_FALSE(result.Checked.IsZero());
  }
}

TEST_F(SystemSocket, EndingAProcessNeverReachesThePanel) {
  // The pid is 64 bits wide for the sake of the last case: (1 << 32) + 1 is 4294967297, which
  // would turn into 1 if cut to 32 bits. It would then get the message for process 1, so "Prozess
  // nicht gefunden" shows that the number was not cut.
  struct Case {
    int64_t pid;
    const char* error;
  } cases[] = {
      {panel_->servePid(), "das Panel selbst kann hier nicht beendet werden – bitte unter Dienste neu starten"},
      {panel_->agent().pid(), "dieser Prozess kann nicht beendet werden"},
      {::getpid(), "dieser Prozess kann nicht beendet werden"},  // the agent's parent
      {1, "dieser Prozess kann nicht beendet werden"},
      {0, "dieser Prozess kann nicht beendet werden"},
      {(int64_t(1) << 32) + 1, "Prozess nicht gefunden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("task.kill", "{\"pid\":" + std::to_string(c.pid) + ",\"signal\":\"KILL\"}").err.text(), c.error)
        << c.pid;
  }
  // Another process may be ended; test mode sends nothing.
  pid_t child = ::fork();
  // The child replaces itself with sleep at once. If that fails it must leave through _exit, as
  // returning would let a second copy of the test program run on.
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto r = call("task.kill", "{\"pid\":" + std::to_string(child) + "}");
  // A check that does not end the test on failure, so the child is still killed and collected
  // below.
  EXPECT_EQ(r.value, R"({"ok":true})") << r.err.text();
  EXPECT_EQ(::kill(child, 0), 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
