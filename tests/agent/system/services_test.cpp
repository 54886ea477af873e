// services.list, service.action and service.detail against the systemctl
// and journalctl stand-ins (their output in systemd's documented forms).
#include "agent/system/services.h"

#include <ctime>

#include "agent/services_registry.h"
#include "system_env.h"

namespace {

using system_test::SystemEnv;

class Services : public SystemEnv {
 protected:
  void SetUp() override {
    SystemEnv::SetUp();
    usePath(true);
    agent::SetManagedServices({"ssh", "cron", "fail2ban"});
    // nullptr means that there is no source of extra services.
    agent::SetExtraServices(nullptr);
  }
  void TearDown() override {
    agent::SetManagedServices({"ssh", "cron", "fail2ban"});
    agent::SetExtraServices(nullptr);
    SystemEnv::TearDown();
  }
};

// Three services are managed and two have a unit, so the reply has two entries. Their order is
// that of the managed list.
TEST_F(Services, ListHoldsTheInstalledUnitsInListOrderWithTheExtraOnesLast) {
  unit("ssh", "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n");
  unit("cron", "LoadState=loaded\nActiveState=failed\nUnitFileState=disabled\n");
  // fail2ban is not installed: systemd reports it not-found.
  auto r = call("services.list");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.text,
            R"([{"name":"ssh","active":"active","enabled":"enabled"},{"name":"cron","active":"failed","enabled":"disabled"}])");
  // The unit name gets its .service ending here, and just the three properties that the list needs
  // are asked for.
  EXPECT_EQ(callLines().front(), "systemctl show ssh.service -p LoadState -p ActiveState -p UnitFileState");

  // The extra services are asked for on every request.
  std::vector<std::string> extra;
  // The function refers to the local vector, so changes made after this line are seen by the next
  // request. It is taken out again below, before the vector goes out of scope.
  agent::SetExtraServices([&] { return extra; });
  unit("php8.3-fpm", "LoadState=loaded\nActiveState=inactive\nUnitFileState=enabled\n");
  // Set after the function was registered: the list is fetched when the request comes, not at
  // registration.
  extra = {"php8.3-fpm"};
  r = call("services.list");
  EXPECT_EQ(r.value.text,
            R"([{"name":"ssh","active":"active","enabled":"enabled"},{"name":"cron","active":"failed","enabled":"disabled"},)"
            R"({"name":"php8.3-fpm","active":"inactive","enabled":"enabled"}])");

  agent::SetExtraServices(nullptr);
  for (const char* name : {"ssh", "cron", "php8.3-fpm"}) ::unlink(dir.sub(std::string("state/units/") + name + ".service").c_str());
  // With no unit left the reply is an empty array and not null.
  EXPECT_EQ(call("services.list").value.text, "[]");
}

// fail2ban is in the reply although no unit exists for it, which shows that test mode answers from
// the managed list and asks nobody.
TEST_F(Services, ListInTestModeRunsNothing) {
  testMode(true);
  auto r = call("services.list");
  EXPECT_EQ(r.value.text,
            R"([{"name":"ssh","active":"active","enabled":"enabled"},{"name":"cron","active":"active","enabled":"enabled"},)"
            R"({"name":"fail2ban","active":"active","enabled":"enabled"}])");
  EXPECT_TRUE(callLines().empty());
}

TEST_F(Services, ListReadsSystemctlInTheCLocale) {
  // The script hands its own LC_ALL back as the active state, so the C in the reply comes from the
  // environment it was started with. The line on stderr must not disturb the parsing.
  program("systemctl", "echo LoadState=loaded; echo \"ActiveState=$LC_ALL\"; echo UnitFileState=enabled; echo noise >&2");
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  agent::SetManagedServices({"ssh"});
  EXPECT_EQ(call("services.list").value.text, R"([{"name":"ssh","active":"C","enabled":"enabled"}])");
}

// apache2 with the unknown operation kill is refused for its name, which proves the order of the
// checks. Names must match exactly, without the .service ending and in the same case, as must
// operations; the JSON member names may differ in case.
TEST_F(Services, ActionChecksTheNameFirstThenTheOperation) {
  unit("ssh", "LoadState=loaded\nActiveState=active\n");
  unit("cron", "LoadState=loaded\nActiveState=active\n");
  struct Case {
    std::string params;
    std::string error;  // "" for success
    std::string call;   // what systemctl was asked, "" for nothing
  } cases[] = {
      {R"({"name":"ssh","op":"restart"})", "", "systemctl restart ssh.service"},
      {R"({"Name":"ssh","Op":"reload"})", "", "systemctl reload ssh.service"},
      {R"({"name":"cron","op":"stop"})", "", "systemctl stop cron.service"},
      {R"({"name":"ssh","op":"stop"})", "SSH wird aus Sicherheitsgründen nicht über das Panel gestoppt", ""},
      {R"({"name":"ssh","op":"kill"})", "unbekannte Aktion", ""},
      {R"({"name":"ssh","op":"Restart"})", "unbekannte Aktion", ""},
      {R"({"name":"apache2","op":"restart"})", "Dienst ist nicht freigegeben", ""},
      {R"({"name":"apache2","op":"kill"})", "Dienst ist nicht freigegeben", ""},
      {R"({"name":"Ssh","op":"restart"})", "Dienst ist nicht freigegeben", ""},
      {R"({"name":"ssh.service","op":"restart"})", "Dienst ist nicht freigegeben", ""},
      {R"({"name":"","op":"start"})", "Dienst ist nicht freigegeben", ""},
      // On the list but not installed: systemctl's own error, as the runner words it.
      {R"({"name":"fail2ban","op":"start"})",
       "systemctl: Failed to start fail2ban.service: Unit fail2ban.service not found.", "systemctl start fail2ban.service"},
      {R"(["ssh"])", "ungültige Parameter", ""},
  };
  // The log is removed before each case, so an empty one means that a refused request did not get
  // as far as systemctl.
  for (const auto& c : cases) {
    ::unlink(calls().c_str());
    auto r = call("service.action", c.params);
    EXPECT_EQ(r.err.text(), c.error) << c.params;
    if (!r.err) {
      EXPECT_EQ(r.value.text, "") << c.params;  // sent as null
    }
    // At most one command runs per request, and its arguments are compared in full.
    EXPECT_EQ(callLines(), c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.params;
  }
  // The stand-in keeps the unit's state as systemd would.
  EXPECT_NE(call("services.list").value.text.find(R"({"name":"cron","active":"inactive")"), std::string::npos);
}

// Adds a fixed time zone to the services fixture, because start times are converted with the local
// zone and the expected offsets would otherwise depend on the host.
class ServiceDetail : public Services {
 protected:
  void SetUp() override {
    Services::SetUp();
    const char* tz = std::getenv("TZ");
    // The text is copied, as the pointer from getenv may become invalid with the setenv that
    // follows.
    oldTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  // tzset is called after the variable is back, so that the C library drops the test's zone as
  // well.
  void TearDown() override {
    if (oldTZ_) {
      ::setenv("TZ", oldTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    Services::TearDown();
  }
  // Empty when TZ was not set at all, which is not the same as set to an empty text; TearDown
  // removes the variable in that case.
  std::optional<std::string> oldTZ_;
};

// Runs the whole path of service.detail once: the properties from systemctl, the warnings from the
// journal, then nginx's configuration and its test, which fails here on purpose.
TEST_F(ServiceDetail, PropertiesJournalAndConfigurationTest) {
  agent::SetManagedServices({"nginx"});
  unit("nginx", testenv::ReadText(fixture("systemctl-show-nginx.txt")));
  journal("nginx", testenv::ReadText(fixture("journalctl-nginx.txt")));
  // One script serves both calls: -T prints the loaded configuration and succeeds, -t complains on
  // stderr and exits with 1.
  program("nginx",
          "case \"$1\" in\n"
          "  -T) echo '# configuration file /etc/nginx/nginx.conf:'; echo 'user www-data;' ;;\n"
          "  -t) echo 'nginx: [emerg] unknown directive \"sevrer\" in /etc/nginx/sites-enabled/a:3' >&2;"
          " echo 'nginx: configuration file /etc/nginx/nginx.conf test failed' >&2; exit 1 ;;\n"
          "esac");
  auto r = call("service.detail", R"({"name":"nginx"})");
  ASSERT_FALSE(r.err) << r.err.text();
  // The agent's type has the same name as this fixture, so the namespace has to be written out.
  agent::ServiceDetail d;
  ASSERT_FALSE(base::json::Unmarshal(r.value.text, d));
  EXPECT_EQ(d.Name, "nginx");
  EXPECT_EQ(d.Description, "A high performance web server and a reverse proxy server");
  EXPECT_EQ(d.Active, "active");
  EXPECT_EQ(d.Sub, "running");
  EXPECT_EQ(d.Enabled, "enabled");
  // The zone is Europe/Berlin and the date lies in March before the change of clocks, hence the
  // offset of one hour.
  EXPECT_EQ(d.Since, "2024-03-05T14:07:09+01:00");
  EXPECT_EQ(d.PID, "812");
  // Memory is sent as a number of bytes, here 7 times 1048576, while the pid and the restarts stay
  // text as systemd printed them.
  EXPECT_EQ(d.Memory, 7340032);
  EXPECT_EQ(d.Restarts, "2");
  EXPECT_EQ(d.Unit, "/lib/systemd/system/nginx.service");
  EXPECT_EQ(d.Problems, std::string(base::TrimSpace(testenv::ReadText(fixture("journalctl-nginx.txt")))));
  EXPECT_EQ(d.ConfigTitle, "Geladene Konfiguration (nginx -T)");
  EXPECT_EQ(d.Config, "# configuration file /etc/nginx/nginx.conf:\nuser www-data;");
  // The verdict follows the failed -t run, whose complaint on stderr becomes the text of the test
  // below.
  EXPECT_FALSE(d.TestOK);
  EXPECT_EQ(d.Test,
            "nginx: [emerg] unknown directive \"sevrer\" in /etc/nginx/sites-enabled/a:3\n"
            "nginx: configuration file /etc/nginx/nginx.conf test failed");
  // The member order of the reply.
  const std::string& t = r.value.text;
  // Each search starts where the last key was found, so a member that comes too early in the reply
  // is missed and the test fails. Quote and colon are part of the pattern, which keeps config from
  // matching config_title.
  size_t at = 0;
  for (const char* key : {"name", "description", "active", "sub", "enabled", "since", "pid", "memory", "restarts", "unit",
                          "problems", "config_title", "config", "config_files", "test", "test_ok"}) {
    size_t next = t.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  // The properties are fetched with a single systemctl call, joined by commas in one -p.
  EXPECT_EQ(callLines()[0],
            "systemctl show nginx.service -p "
            "Description,ActiveState,SubState,UnitFileState,ActiveEnterTimestamp,MainPID,MemoryCurrent,NRestarts,"
            "FragmentPath,LoadState");
  // The journal is limited three ways: to warnings and worse, to 60 lines and to the last 14 days.
  EXPECT_EQ(callLines()[1], "journalctl -u nginx.service -p warning -n 60 --no-pager -o short-iso --since -14d");
}

// The unit gives an empty start time and a bracketed text for memory; these become an empty string
// and 0 and do not fail the request.
TEST_F(ServiceDetail, UnitThatNeverRanAndHasNoMemoryValueOrWarnings) {
  agent::SetManagedServices({"dovecot"});
  unit("dovecot",
       "LoadState=loaded\nActiveState=inactive\nSubState=dead\nActiveEnterTimestamp=\nMemoryCurrent=[not set]\nMainPID=0\n");
  // The program exists and prints nothing, so the title is still shown.
  program("doveconf", "exit 0");
  auto r = call("service.detail", R"({"name":"dovecot"})");
  ASSERT_FALSE(r.err) << r.err.text();
  agent::ServiceDetail d;
  ASSERT_FALSE(base::json::Unmarshal(r.value.text, d));
  EXPECT_EQ(d.Since, "");
  EXPECT_EQ(d.Memory, 0);
  EXPECT_EQ(d.Problems, "");  // the journal answered "-- No entries --"
  EXPECT_EQ(d.ConfigTitle, "Einstellungen (doveconf -n)");
  EXPECT_EQ(d.Test, "");  // no test for dovecot, and so nothing failed
  EXPECT_TRUE(d.TestOK);
}

// An unlisted service is refused by its name. A listed one without a unit is reported as not
// installed, and one that systemctl could not be asked about gets a message of its own with the
// cause.
TEST_F(ServiceDetail, RefusalsAndUnreadableUnits) {
  agent::SetManagedServices({"nginx"});
  EXPECT_EQ(call("service.detail", R"({"name":"apache2"})").err.text(), "unbekannter Dienst");
  EXPECT_EQ(call("service.detail", R"({"name":"Nginx"})").err.text(), "unbekannter Dienst");
  EXPECT_EQ(call("service.detail", R"({"name":"nginx"})").err.text(), "Dienst ist nicht installiert");
  EXPECT_EQ(call("service.detail", R"("nginx")").err.text(), "ungültige Parameter");
  // From here on systemctl cannot be found, so the same request as above now fails for another
  // reason.
  isolatedPath();
  EXPECT_EQ(call("service.detail", R"({"name":"nginx"})").err.text(),
            "Dienst nicht lesbar: exec: \"systemctl\": executable file not found in $PATH");
}

TEST_F(ServiceDetail, ConfigurationViewsByService) {
  // 500000 bytes of configuration come back as the first 409600 and the cut mark.
  program("nginx", "[ \"$1\" = -T ] && /usr/bin/head -c 500000 /dev/zero | /usr/bin/tr '\\0' x; exit 0");
  auto c = agent::serviceConfig("nginx");
  // serviceConfig returns the text at full length; shortening is the separate step of capConfig.
  EXPECT_EQ(c.Text.size(), 500000u);
  // The limit is 409600 bytes, 400 times 1024, and the mark is added on top of it. The next line
  // shows that a text of exactly this length is left alone.
  EXPECT_EQ(agent::capConfig(c.Text), std::string(409600, 'x') + "\n… (gekürzt)");
  EXPECT_EQ(agent::capConfig(std::string(409600, 'y')), std::string(409600, 'y'));
  EXPECT_EQ(c.Test, "Konfiguration ist gültig.");  // a test that passed without a word
  EXPECT_TRUE(c.TestOK);

  ::unlink(calls().c_str());
  // The version moves to the end of the program's name: the service php8.3-fpm is tested with
  // php-fpm8.3. The script logs itself, so that callLines() can show it ran once with -t and
  // nothing else.
  program("php-fpm8.3", "echo \"php-fpm8.3 $*\" >>\"$FAKE_SYSTEMCTL_LOG\"; echo 'NOTICE: configuration file /etc/php/8.3/fpm/php-fpm.conf test is successful' >&2");
  c = agent::serviceConfig("php8.3-fpm");
  EXPECT_EQ(c.Title, "Pools von PHP 8.3");
  // The message comes from stderr although the test passed; it is shown instead of the fixed
  // sentence that nginx's silent success got.
  EXPECT_EQ(c.Test, "NOTICE: configuration file /etc/php/8.3/fpm/php-fpm.conf test is successful");
  EXPECT_TRUE(c.TestOK);
  EXPECT_EQ(callLines(), std::vector<std::string>{"php-fpm8.3 -t"});

  // A command that fails without output shows its error in place of the text.
  isolatedPath();
  c = agent::serviceConfig("postfix");
  EXPECT_EQ(c.Title, "Geänderte Einstellungen (postconf -n)");
  EXPECT_EQ(c.Text, "exec: \"postconf\": executable file not found in $PATH");
  EXPECT_FALSE(c.TestOK);
  EXPECT_EQ(c.Test, "");

  // A service without a configuration view has empty texts and no files, and its test counts as
  // passed, so nothing looks broken.
  c = agent::serviceConfig("redis-server");
  EXPECT_EQ(c.Title, "");
  EXPECT_EQ(c.Text, "");
  EXPECT_TRUE(c.Files.empty());
  EXPECT_EQ(c.Test, "");
  EXPECT_TRUE(c.TestOK);
}

// Whether the details may be read is decided by the list of extra services, not by what is on the
// disk: php8.3-fpm has both a unit and a program, yet it is unknown until the list names it.
TEST_F(ServiceDetail, PHPFPMOfAnInstalledVersionOnly) {
  agent::SetManagedServices({"nginx"});
  std::vector<std::string> installed = {"php8.2-fpm"};
  agent::SetExtraServices([&] { return installed; });
  unit("php8.3-fpm", "LoadState=loaded\nActiveState=active\n");
  program("php-fpm8.3", "exit 0");
  EXPECT_EQ(call("service.detail", R"({"name":"php8.3-fpm"})").err.text(), "unbekannter Dienst");
  // The registered function refers to this vector, so the addition takes effect with the next
  // request.
  installed.push_back("php8.3-fpm");
  auto r = call("service.detail", R"({"name":"php8.3-fpm"})");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_NE(r.value.text.find(R"("config_title":"Pools von PHP 8.3")"), std::string::npos);
}

// Sets the zone itself, as this test has no fixture. The abbreviation selects the offset: CET
// gives +01:00 and CEST +02:00. UTC, and an abbreviation this zone lacks, give the same clock time
// with Z.
TEST(SystemdValues, StartTimesInRFC3339) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Tue 2024-03-05 14:07:09 CET", "2024-03-05T14:07:09+01:00"},
      {"Mon 2024-07-15 08:00:01 CEST", "2024-07-15T08:00:01+02:00"},
      {"Sun 2024-03-31 03:30:00 CEST", "2024-03-31T03:30:00+02:00"},  // the first hour of summer time
      {"Fri 2024-01-05 10:00:00 UTC", "2024-01-05T10:00:00Z"},
      {"Fri 2024-01-05 10:00:00 XYZ", "2024-01-05T10:00:00Z"},  // an abbreviation this zone lacks
      {"", ""},
      {"n/a", ""},
      {"Tue 2024-02-30 14:07:09 CET", ""},
      {"Tue 2024-03-05 24:07:09 CET", ""},
      {"Tue 2024-03-05 14:07 CET", ""},
      {"Dienstag 2024-03-05 14:07:09 CET", ""},
      {"Tue 2024-03-05 14:07:09", ""},
  };
  // An empty result means that the text was not understood: impossible dates and hours, missing
  // seconds, a missing zone or a weekday that is not the English short form.
  for (const auto& c : cases) EXPECT_EQ(agent::systemdTimeRFC3339(c.in), c.want) << c.in;
  ::unsetenv("TZ");
  ::tzset();
}

// Values above 2^50 count as no value, which also catches the huge numbers that systemd prints for
// unlimited or unknown. The text must be a number to its end, so 12a gives 0, while a sign is
// accepted.
TEST(SystemdValues, MemoryInBytesAndZeroForNoValue) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"50331648", 50331648},
      {"1125899906842624", 1125899906842624},  // 2^50 itself still counts
      {"1125899906842625", 0},
      {"18446744073709551615", 0},  // systemd's "no value", beyond the signed range
      {"9223372036854775807", 0},
      {"[not set]", 0},
      {"", 0},
      {"12a", 0},
      {"-5", -5},
      {"+7", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::systemdMemory(c.in), c.want) << c.in;
}

// journalctl's own line for an empty result is turned into an empty text; real lines pass
// unchanged.
TEST(SystemdValues, JournalWithoutEntries) {
  EXPECT_EQ(agent::journalProblems("-- No entries --"), "");
  EXPECT_EQ(agent::journalProblems("a\nb"), "a\nb");
}

}  // namespace
