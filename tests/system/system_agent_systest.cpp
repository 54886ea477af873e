// The system actions on the real agent as root. systemd is not on this
// machine, so systemctl, journalctl, timedatectl, resolvectl, shutdown and
// apt are the test stand-ins; the agent runs in a mount namespace of its
// own whose /etc is an overlay and whose /run is empty, so that resolver
// files, planned shutdowns and reboot flags it writes never reach the
// machine. The configuration tests of nginx, sshd and PHP-FPM are real.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "agent/apt_result.h"
#include "agent/call.h"
#include "agent/jobs.h"
#include "agent/system/power.h"
#include "agent/system/services.h"
#include "agent/system/time.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "store/store.h"
#include "support/agent_process.h"
#include "support/machine.h"
#include "support/response_recorder.h"
#include "support/stack.h"
#include "support/testenv.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;

// One stack and one agent serve the whole suite. What a test leaves in the state folder or in the
// agent's own /etc and /run is still there for the next one, which is why several tests end by
// removing files or setting a value back.
class SystemAgent : public systest::StackTest<SystemAgent> {
 protected:
  static void SetUpTestSuite() {
    // No shared servers are asked for: nginx, sshd and php-fpm8.2 are needed as programs that
    // check their configuration, not as running services.
    stack = systest::Stack::Open({.asRoot = "the agent runs in a mount namespace of its own",
                                  .tools = {"unshare", "nsenter", "nginx", "sshd", "php-fpm8.2"}},
                                 systest::kNoServers, {}, setUp);
  }

  // Runs inside Stack::Open, before the static stack is assigned. The helpers used here therefore
  // take the stack as a parameter; state() and callsLog() would dereference a null pointer at this
  // point.
  static std::string setUp(systest::Stack& s) {
    // Parents stand before their children in the list, since mkdir makes one level at a time.
    for (const char* d : {"state", "state/units", "state/journal", "upper", "work", "apt"}) {
      ::mkdir(s.scratch().sub(d).c_str(), 0755);
    }
    // Each unit file holds properties in the form systemctl show prints. cron is written without
    // the shared part because it starts out disabled and inactive. mariadb gets no file, and the
    // tests count on systemctl not knowing it.
    const std::string loaded = "LoadState=loaded\nUnitFileState=enabled\n";
    unit(s, "nginx", loaded + "ActiveState=active\nSubState=running\nDescription=nginx\nMainPID=900\n");
    unit(s, "ssh", loaded + "ActiveState=active\nSubState=running\nDescription=OpenBSD Secure Shell server\n");
    unit(s, "cron", "LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\nSubState=dead\n");
    unit(s, "php8.2-fpm", loaded + "ActiveState=active\nSubState=running\n");
    unit(s, "systemd-resolved", loaded + "ActiveState=active\nSubState=running\n");
    const std::string src = testenv::SourceDir();
    std::vector<std::string> env = {
        "PATH=" + src + "/tests/fakes/apt:" + src + "/tests/fakes:" + std::string(std::getenv("PATH")),
        "FAKE_SYSTEMD_STATE=" + stateOf(s),
        "FAKE_SYSTEMCTL_LOG=" + s.scratch().sub("calls.log"),
        "FAKE_APT_LOG=" + s.scratch().sub("calls.log"),
        "FAKE_APT_LIST=" + src + "/tests/agent/system/fixtures/apt-list-upgradable.txt",
        "FAKE_APT_STATE=" + s.scratch().sub("apt"),
        "FAKE_APT_REBOOT_FILE=/var/run/reboot-required",
        "FAKE_SHUTDOWN_FILE=/run/systemd/shutdown/scheduled",
    };
    try {
      // The launcher gets the two folders for the overlay on /etc. An exception from the start is
      // turned into a text here, so that the tests skip with the cause.
      s.startAgent(env, {src + "/tests/system/support/private-etc", s.scratch().sub("upper"), s.scratch().sub("work")});
    } catch (const std::exception& e) {
      return std::string("the agent does not start in its namespace: ") + e.what();
    }
    return "";
  }

  // GTEST_SKIP in the base method returns from that method only, so the skip has to be asked for
  // again here: callsLog() needs a stack. Removing the log lets each test compare calls() with an
  // exact list of its own.
  void SetUp() override {
    StackTest::SetUp();
    if (!IsSkipped()) ::unlink(callsLog().c_str());
  }

  // Without a name this is the state folder itself; with "units/ssh.service" it is that file below
  // it.
  static std::string stateOf(const systest::Stack& s, const std::string& name = "") {
    return s.scratch().sub("state") + (name.empty() ? "" : "/" + name);
  }
  static std::string state(const std::string& name = "") { return stateOf(*stack, name); }
  static std::string callsLog() { return stack->scratch().sub("calls.log"); }

  static void unit(const systest::Stack& s, const std::string& name, const std::string& properties) {
    testenv::WriteText(stateOf(s, "units/" + name + ".service"), properties);
  }

  // Empty params are sent as a null pointer, not as an empty JSON text. An error comes back in the
  // result instead of failing the test, because many tests compare its wording.
  static base::Result<std::string> call(const std::string& action, const std::string& params = "") {
    base::json::Raw p(params), data;
    if (base::Error e = agent::CallRaw(action, params.empty() ? nullptr : &p, &data)) return e;
    return data.text;
  }
  // For calls that have to succeed. The EXPECT checks do not end the test: after a failure the
  // caller goes on with a T that holds its default values.
  template <class T>
  static T reply(const std::string& action, const std::string& params = "") {
    auto r = call(action, params);
    EXPECT_FALSE(r.err) << action << ": " << r.err.text();
    T out{};
    EXPECT_FALSE(base::json::Unmarshal(r.value, out)) << r.value;
    return out;
  }

  // A command in the agent's mount namespace.
  static systest::Ran inside(const std::vector<std::string>& command) {
    // -m enters the mount namespace of the process named by -t and no other one. The command thus
    // sees the agent's /etc and /run but keeps the test's own network and process numbers.
    std::vector<std::string> args = {"-t", std::to_string(stack->agent().pid()), "-m"};
    args.insert(args.end(), command.begin(), command.end());
    return systest::RunTool("nsenter", args);
  }
  static std::string readInside(const std::string& path) { return inside({"cat", path}).output; }

  static std::vector<std::string> calls() {
    std::vector<std::string> out;
    // The newline that ends the log yields an empty last piece, which would spoil comparisons with
    // an exact list.
    for (auto& l : base::Split(testenv::ReadText(callsLog()), "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }

  // Takes the reply that started a job, reads the id from its "job" member and polls until the
  // status is no longer "running". 1500 rounds of 20 ms make about 30 seconds; after that the job
  // is returned as it is, and the caller's check for "done" fails.
  static agent::Job finished(const std::string& startReply) {
    std::map<std::string, std::string> started;
    EXPECT_FALSE(base::json::Unmarshal(startReply, started)) << startReply;
    agent::Job job;
    for (int i = 0; i < 1500; ++i) {
      EXPECT_FALSE(agent::Call("job.get", base::json::Object().set("id", started["job"]), job));
      if (job.Status != "running") break;
      std::this_thread::sleep_for(20ms);
    }
    return job;
  }
};

TEST_F(SystemAgent, ServicesListedAndActedOnThroughSystemctl) {
  // Asks the agent anew on each call, so the same lambda shows the state before and after an
  // action.
  auto names = [] {
    std::vector<std::string> out;
    for (const auto& s : reply<std::vector<agent::ServiceInfo>>("services.list")) {
      out.push_back(s.Name + " " + s.Active + " " + s.Enabled);
    }
    return out;
  };
  // The hosting's list; what systemd does not know (mariadb, postfix, …) is left out.
  EXPECT_EQ(names(), (std::vector<std::string>{"nginx active enabled", "ssh active enabled", "cron inactive disabled",
                                               "php8.2-fpm active enabled"}));
  EXPECT_EQ(call("service.action", R"({"name":"ssh","op":"stop"})").err.text(),
            "SSH wird aus Sicherheitsgründen nicht über das Panel gestoppt");
  EXPECT_FALSE(call("service.action", R"({"name":"ssh","op":"restart"})").err);
  EXPECT_FALSE(call("service.action", R"({"name":"cron","op":"start"})").err);
  // mariadb is on the agent's list, so the request reaches systemctl, whose own message comes
  // back. apache2 is refused by the agent itself and, like the stop of ssh, leaves no line in the
  // log compared below.
  EXPECT_EQ(call("service.action", R"({"name":"mariadb","op":"restart"})").err.text(),
            "systemctl: Failed to restart mariadb.service: Unit mariadb.service not found.");
  EXPECT_EQ(call("service.action", R"({"name":"apache2","op":"restart"})").err.text(), "Dienst ist nicht freigegeben");
  // Index 2 is cron in the order checked above. Starting it changes the active state and leaves
  // the enabled state alone.
  EXPECT_EQ(names()[2], "cron active disabled");
  EXPECT_FALSE(call("service.action", R"({"name":"cron","op":"stop"})").err);
  EXPECT_EQ(names()[2], "cron inactive disabled");
  std::vector<std::string> acts;
  for (const auto& l : calls()) {
    // The listings query systemctl show as well; those lines are dropped so that the actions
    // alone, in their order, are compared.
    if (l.find("systemctl show") != 0) acts.push_back(l);
  }
  EXPECT_EQ(acts, (std::vector<std::string>{"systemctl restart ssh.service", "systemctl start cron.service",
                                            "systemctl restart mariadb.service", "systemctl stop cron.service"}));
}

TEST_F(SystemAgent, ServiceDetailRunsTheRealConfigurationTests) {
  auto nginx = reply<agent::ServiceDetail>("service.detail", R"({"name":"nginx"})");
  EXPECT_TRUE(nginx.TestOK) << nginx.Test;
  EXPECT_NE(nginx.Test.find("nginx: the configuration file /etc/nginx/nginx.conf syntax is ok"), std::string::npos)
      << nginx.Test;
  EXPECT_NE(nginx.Config.find("# configuration file /etc/nginx/nginx.conf:"), std::string::npos);
  ASSERT_FALSE(nginx.ConfigFiles.empty());
  EXPECT_EQ(nginx.ConfigFiles[0], "/etc/nginx/nginx.conf");
  // The number comes from the MainPID line of the unit file written in setUp; no nginx process has
  // to run for it.
  EXPECT_EQ(nginx.PID, "900");

  auto ssh = reply<agent::ServiceDetail>("service.detail", R"({"name":"ssh"})");
  EXPECT_TRUE(ssh.TestOK) << ssh.Test;
  EXPECT_EQ(ssh.Test, "Konfiguration ist gültig.");  // sshd -t says nothing when all is well
  EXPECT_EQ(ssh.ConfigTitle, "Effektive Einstellungen (sshd -T)");
  // The added newlines let the search match a whole line even at the very start or end of the
  // text, and keep "port 2222" from passing for "port 22".
  EXPECT_NE(("\n" + ssh.Config + "\n").find("\nport 22\n"), std::string::npos) << ssh.Config.substr(0, 300);
  EXPECT_NE(std::find(ssh.ConfigFiles.begin(), ssh.ConfigFiles.end(), "/etc/ssh/sshd_config"), ssh.ConfigFiles.end());

  // A broken drop-in, inside the agent's own /etc only.
  ASSERT_EQ(inside({"sh", "-c", "echo 'PermitRootLoginn yes' > /etc/ssh/sshd_config.d/zz-kovra-broken.conf"}).status, 0);
  // The misspelt keyword makes the check of the configuration fail, yet the call itself has to
  // succeed: reply() expects no error, and the failure is told by TestOK and the text in Test. The
  // list of files has to include the new drop-in too.
  ssh = reply<agent::ServiceDetail>("service.detail", R"({"name":"ssh"})");
  EXPECT_FALSE(ssh.TestOK);
  EXPECT_NE(ssh.Test.find("Bad configuration option: PermitRootLoginn"), std::string::npos) << ssh.Test;
  EXPECT_NE(std::find(ssh.ConfigFiles.begin(), ssh.ConfigFiles.end(), "/etc/ssh/sshd_config.d/zz-kovra-broken.conf"),
            ssh.ConfigFiles.end());
  // Looked up from the test process, outside the agent's namespace, so this is the machine's own
  // /etc.
  EXPECT_FALSE(base::FileExists("/etc/ssh/sshd_config.d/zz-kovra-broken.conf"));
  ASSERT_EQ(inside({"rm", "/etc/ssh/sshd_config.d/zz-kovra-broken.conf"}).status, 0);

  auto fpm = reply<agent::ServiceDetail>("service.detail", R"({"name":"php8.2-fpm"})");
  EXPECT_EQ(fpm.ConfigTitle, "Pools von PHP 8.2");
  // rfind with position 0 tries a match at the start alone, which makes it a test for a prefix.
  EXPECT_EQ(fpm.Config.rfind("# /etc/php/8.2/fpm/pool.d/", 0), 0u) << fpm.Config.substr(0, 200);
  EXPECT_TRUE(fpm.TestOK) << fpm.Test;
  EXPECT_NE(fpm.Test.find("test is successful"), std::string::npos) << fpm.Test;
}

TEST_F(SystemAgent, TimeZoneAndNTPThroughTimedatectl) {
  // One request with both values leads to two set commands and then a read, so the reply is what
  // timedatectl reports afterwards and not an echo of the request.
  auto t = reply<agent::TimeInfo>("system.time", R"({"timezone":"Europe/Berlin","ntp":false})");
  EXPECT_EQ(t.Timezone.value_or(""), "Europe/Berlin");
  // An optional that holds false differs from an empty one: the agent has to report that NTP is
  // off, not leave the value out.
  EXPECT_EQ(t.NTP, std::optional<bool>(false));
  EXPECT_EQ(calls(), (std::vector<std::string>{"timedatectl set-timezone Europe/Berlin", "timedatectl set-ntp false",
                                               "timedatectl show"}));
  EXPECT_EQ(call("system.time", R"({"timezone":"Europe/Atlantis"})").err.text(), "Zeitzone unbekannt");
  // Also leaves the shared state at UTC with NTP on again.
  t = reply<agent::TimeInfo>("system.time", R"({"timezone":"UTC","ntp":true})");
  EXPECT_EQ(t.Timezone.value_or(""), "UTC");
}

TEST_F(SystemAgent, ResolversWrittenWhereTheirManagerReadsThem) {
  const std::string hostResolvConf = testenv::ReadText("/etc/resolv.conf");
  auto plain = call("system.dns", R"({"servers":["192.0.2.53","2001:db8::53"]})");
  ASSERT_FALSE(plain.err) << plain.err.text();
  EXPECT_EQ(plain.value, R"({"dns":["192.0.2.53","2001:db8::53"],"dns_managed":"resolv.conf"})");
  EXPECT_EQ(readInside("/etc/resolv.conf"), "# verwaltet vom Panel\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n");
  EXPECT_EQ(inside({"stat", "-c", "%a %F", "/etc/resolv.conf"}).output, "644 regular file\n");
  EXPECT_EQ(testenv::ReadText("/etc/resolv.conf"), hostResolvConf) << "the machine's own file is untouched";

  // systemd-resolved manages the file: its drop-in is written and it restarts.
  ASSERT_EQ(inside({"sh", "-c",
                    "mkdir -p /run/systemd/resolve && echo 'nameserver 127.0.0.53' > /run/systemd/resolve/stub-resolv.conf"
                    " && ln -sfn /run/systemd/resolve/stub-resolv.conf /etc/resolv.conf"})
                .status,
            0);
  testenv::WriteText(state("resolvectl-dns"), "Global: 1.1.1.1 2606:4700:4700::1111\nLink 2 (eth0):\n");
  ::unlink(callsLog().c_str());
  auto resolved = call("system.dns", R"({"servers":["1.1.1.1","2606:4700:4700::1111"]})");
  ASSERT_FALSE(resolved.err) << resolved.err.text();
  EXPECT_EQ(resolved.value, R"({"dns":["1.1.1.1","2606:4700:4700::1111"],"dns_managed":"systemd-resolved"})");
  EXPECT_EQ(readInside("/etc/systemd/resolved.conf.d/panel-dns.conf"),
            "# verwaltet vom Panel\n[Resolve]\nDNS=1.1.1.1 2606:4700:4700::1111\n");
  // stat prints one line for each path in the order given: 755 for the folder, then 644 for the
  // file.
  EXPECT_EQ(inside({"stat", "-c", "%a", "/etc/systemd/resolved.conf.d", "/etc/systemd/resolved.conf.d/panel-dns.conf"})
                .output,
            "755\n644\n");
  // The link has to survive: a plain file in its place would take /etc/resolv.conf out of the
  // hands of systemd-resolved.
  EXPECT_EQ(inside({"stat", "-c", "%F", "/etc/resolv.conf"}).output, "symbolic link\n");
  EXPECT_NE(std::find(calls().begin(), calls().end(), "systemctl restart systemd-resolved"), calls().end());
  EXPECT_FALSE(base::FileExists("/etc/systemd/resolved.conf.d/panel-dns.conf"));
  // The link is removed first. A redirect onto it would follow it and write into the stub file
  // under /run, leaving the link in place for later tests.
  ASSERT_EQ(inside({"sh", "-c", "rm /etc/resolv.conf && echo 'nameserver 192.0.2.53' > /etc/resolv.conf"}).status, 0);
}

TEST_F(SystemAgent, RebootAndPowerOffArePlannedOneMinuteAheadAndCancelled) {
  const base::Time before = base::Time::Now();
  auto p = reply<agent::PowerState>("system.power", R"({"op":"reboot"})");
  ASSERT_TRUE(p.Scheduled);
  EXPECT_EQ(p.Mode.value_or(""), "reboot");
  auto at = base::Time::ParseRFC3339(p.At.value_or(""));
  ASSERT_FALSE(at.err) << p.At.value_or("");
  // The plan is one minute ahead, with room for rounding and for the call itself. If before is
  // 10:00:00.4 and the planned time is cut to 10:01:00, the difference is 59.6 seconds and still
  // passes.
  EXPECT_GE(at.value.Sub(before), 59s);
  EXPECT_LE(at.value.Sub(before), 62s);
  EXPECT_NE(readInside("/run/systemd/shutdown/scheduled").find("MODE=reboot"), std::string::npos);
  // Comparing the marshalled text also shows that mode and time are left out once nothing is
  // planned.
  EXPECT_EQ(base::json::Marshal(reply<agent::PowerState>("system.power", R"({"op":"cancel"})")), R"({"scheduled":false})");
  p = reply<agent::PowerState>("system.power", R"({"op":"poweroff"})");
  EXPECT_EQ(p.Mode.value_or(""), "poweroff");
  EXPECT_EQ(base::json::Marshal(reply<agent::PowerState>("system.power", R"({"op":"cancel"})")), R"({"scheduled":false})");
  EXPECT_EQ(calls(), (std::vector<std::string>{"shutdown -r +1 Neustart über das Panel", "shutdown -c",
                                               "shutdown -h +1 Herunterfahren über das Panel", "shutdown -c"}));
  EXPECT_EQ(call("system.power", R"({"op":"halt"})").err.text(), "unbekannte Aktion");
}

TEST_F(SystemAgent, ProcessesEndedAsRootButNeverTheAgentOrItsParent) {
  for (const char* signal : {"TERM", "KILL"}) {
    pid_t child = ::fork();
    // The child leaves this branch through exec or _exit, so it cannot run on into the rest of the
    // tests. If exec fails it ends with 127, which is no death by signal and fails the WIFSIGNALED
    // check below.
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto r = call("task.kill", "{\"pid\":" + std::to_string(child) + ",\"signal\":\"" + signal + "\"}");
    EXPECT_EQ(r.value, R"({"ok":true})") << r.err.text();
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The wait status names the signal that ended the child, which proves that the requested one
    // was sent and not simply some signal.
    EXPECT_EQ(WTERMSIG(status), std::string(signal) == "KILL" ? SIGKILL : SIGTERM);
  }
  // The agent itself, this test process that started it, and process 1. Root may signal each of
  // them, so the refusal has to come from the agent's own check.
  for (int64_t pid : {int64_t(stack->agent().pid()), int64_t(::getpid()), int64_t(1)}) {
    EXPECT_EQ(call("task.kill", "{\"pid\":" + std::to_string(pid) + ",\"signal\":\"KILL\"}").err.text(),
              "dieser Prozess kann nicht beendet werden")
        << pid;
  }
  // Signal 0 delivers nothing; kill merely reports whether the process exists.
  EXPECT_EQ(::kill(stack->agent().pid(), 0), 0);
}

TEST_F(SystemAgent, PackagesCheckedAndUpgradedByTheStandIns) {
  // The machine may have this flag already, so its presence is remembered and compared at the end,
  // not expected to be absent.
  const bool hostFlag = base::FileExists("/var/run/reboot-required");
  agent::Job check = finished(call("apt.check").value);
  ASSERT_EQ(check.Status, "done") << check.Error;
  agent::AptResult checked;
  ASSERT_FALSE(base::json::Unmarshal(check.Result.text, checked));
  // 38 is the number of packages the listing given in FAKE_APT_LIST leads to.
  EXPECT_EQ(checked.Packages.size(), 38u);
  EXPECT_FALSE(checked.RebootRequired);

  agent::Job upgrade = finished(call("apt.upgrade").value);
  ASSERT_EQ(upgrade.Status, "done") << upgrade.Error;
  agent::AptResult after;
  ASSERT_FALSE(base::json::Unmarshal(upgrade.Result.text, after));
  EXPECT_TRUE(after.Packages.empty());
  EXPECT_TRUE(after.RebootRequired);  // the upgrade asked for a reboot
  // Written as "not before" so that two checks with the same time stamp pass.
  EXPECT_FALSE(after.Checked.Before(checked.Checked));
  EXPECT_NE(upgrade.Log.find("$ apt-get -o DPkg::Lock::Timeout=300 "
                             "-y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold upgrade"),
            std::string::npos)
      << upgrade.Log;
  EXPECT_EQ(base::FileExists("/var/run/reboot-required"), hostFlag) << "the machine's own flag is untouched";
  ASSERT_EQ(inside({"rm", "-f", "/var/run/reboot-required"}).status, 0);
  ::unlink(stack->scratch().sub("apt/upgraded").c_str());
}

TEST_F(SystemAgent, AFailedCheckIsRecordedForTheUserAndKeepsTheStoredResult) {
  testenv::TempDir data;
  auto opened = store::Store::Open(data.path());
  ASSERT_FALSE(opened.err) << opened.err.text();
  auto st = std::move(opened.value);
  // The web server object lives in the test process and is used without a listening port; its
  // handler is called directly below, while the job it starts runs on the real agent.
  web::Server server(*st, web::Product{});
  const std::string old = R"({"packages":[],"reboot_required":false,"checked":"2024-01-05T10:00:00Z"})";
  ASSERT_FALSE(st->Update([&](store::Data& d) {
    d.Settings["apt_result"] = old;
    return base::Error();
  }));
  // aptJob() returns a handler, which is called with a made-up request. The 202 says no more than
  // that the job was accepted; its outcome shows up later in the store, hence the waits further
  // down.
  auto start = [&](const std::string& action, const std::string& title) {
    web::Request req;
    req.user = "admin";
    testenv::ResponseRecorder rec;
    web::Response w(&rec);
    server.aptJob(action, title)(req, w);
    (void)w.finish();
    EXPECT_EQ(rec.status, 202) << rec.text;
  };
  // The newest entry stands at the front of the list. The text is copied out inside View, so
  // nothing refers to the store's data after it returns.
  auto newest = [&] {
    std::string text;
    st->View([&](const store::Data& d) {
      if (!d.Activity.empty()) text = d.Activity.front().User + ": " + d.Activity.front().Text;
    });
    return text;
  };
  auto setting = [&] {
    std::string v;
    st->View([&](const store::Data& d) { v = d.Settings.at("apt_result"); });
    return v;
  };

  testenv::WriteText(stack->scratch().sub("apt/fail-update"), "");
  start("apt.check", "Paketquellen geprüft");
  // The store starts without any activity, so the first entry to appear must be the one for this
  // failed check.
  ASSERT_TRUE(systest::WaitFor([&] { return !newest().empty(); }, 30s));
  EXPECT_EQ(newest().rfind("admin: Systemupdate fehlgeschlagen: apt-get: ", 0), 0u) << newest();
  EXPECT_NE(newest().find("E: Failed to fetch"), std::string::npos) << newest();
  // old has no packages and a fixed date, so a result written by the failed check would differ
  // from it.
  EXPECT_EQ(setting(), old);
  ::unlink(stack->scratch().sub("apt/fail-update").c_str());

  start("apt.check", "Paketquellen geprüft");
  // The entry of the failed run is still in front when this wait begins. It therefore waits for
  // the exact text and not, as above, for any entry.
  ASSERT_TRUE(systest::WaitFor([&] { return newest() == "admin: Paketquellen geprüft"; }, 30s)) << newest();
  agent::AptResult stored;
  ASSERT_FALSE(base::json::Unmarshal(setting(), stored)) << setting();
  EXPECT_EQ(stored.Packages.size(), 38u);
}

}  // namespace
