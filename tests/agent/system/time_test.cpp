// Time zone, time and NTP against the timedatectl stand-in, which keeps its
// settings as `timedatectl show` prints them.
#include "agent/system/time.h"

#include <unistd.h>

#include "system_env.h"

namespace {

using system_test::SystemEnv;

class Time : public SystemEnv {
 protected:
  void SetUp() override {
    SystemEnv::SetUp();
    usePath(true);
  }
  std::string timedate() const { return testenv::ReadText(dir.sub("state/timedate")); }
};

TEST_F(Time, ShowOutputGivesZoneNTPAndSync) {
  auto t = agent::timeInfoFromShow(testenv::ReadText(fixture("timedatectl-show.txt")));
  EXPECT_EQ(*t.Timezone, "Europe/Berlin");
  EXPECT_TRUE(*t.NTP);
  EXPECT_FALSE(*t.Synced);
  EXPECT_FALSE(base::Time::ParseRFC3339(t.Now).err) << t.Now;
  // Members timedatectl did not print are left out, a false one is kept.
  const std::string json = base::json::Marshal(agent::timeInfoFromShow("Timezone=UTC\nNTP=no\n"));
  // The closing brace belongs to the expected text: it shows that nothing follows "ntp", while the
  // false value itself is written.
  EXPECT_NE(json.find(R"("timezone":"UTC","ntp":false})"), std::string::npos) << json;
  EXPECT_EQ(json.find("synced"), std::string::npos);
}

TEST_F(Time, WithoutTimedatectlTheZoneComesFromTheLocaltimeLink) {
  // An absolute target loses its "/usr/share/zoneinfo/" prefix, and the rest is the zone, even
  // with three parts. A target without exactly that prefix comes back unchanged, and a plain file,
  // which has no target, gives an empty zone.
  struct Case {
    const char* target;  // nullptr: a plain file
    const char* zone;
  } cases[] = {
      {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"/usr/share/zoneinfo/America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
      {"../usr/share/zoneinfo/Europe/Vienna", "../usr/share/zoneinfo/Europe/Vienna"},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    // The same path serves each case, so the previous entry has to go first: symlink refuses a
    // name that exists.
    const std::string link = dir.sub("localtime");
    ::unlink(link.c_str());
    if (c.target) {
      ASSERT_EQ(::symlink(c.target, link.c_str()), 0);
    } else {
      testenv::WriteText(link, "TZif");
    }
    auto t = agent::timeInfoFromLink(link);
    ASSERT_TRUE(t.Timezone.has_value()) << c.zone;  // present even when empty
    EXPECT_EQ(*t.Timezone, c.zone);
    // Without timedatectl these two are unknown, which is kept apart from false by leaving them
    // unset.
    EXPECT_FALSE(t.NTP.has_value());
    EXPECT_FALSE(t.Synced.has_value());
  }
}

TEST_F(Time, ZonesFromTimedatectlOrTheFourFallbacks) {
  auto r = call("system.timezones");
  ASSERT_FALSE(r.err);
  std::vector<std::string> zones;
  ASSERT_FALSE(base::json::Unmarshal(r.value.text, zones));
  // Far more than the four built-in zones, so the list must have come from timedatectl.
  EXPECT_GT(zones.size(), 300u);
  for (const char* z : {"Europe/Berlin", "America/Argentina/Buenos_Aires", "UTC"}) {
    EXPECT_NE(std::find(zones.begin(), zones.end(), z), zones.end()) << z;
  }
  // From here on PATH holds only the test's bin folder, which has no timedatectl in it, so the
  // fallback list answers.
  isolatedPath();
  EXPECT_EQ(call("system.timezones").value.text, R"(["Europe/Berlin","Europe/Vienna","Europe/Zurich","UTC"])");
}

TEST_F(Time, SetZoneAndNTPThenAnswerTheNewState) {
  auto r = call("system.time", R"({"timezone":"Europe/Berlin","ntp":false})");
  ASSERT_FALSE(r.err) << r.err.text();
  // The order counts: the state is read after both changes, so the reply describes what is now in
  // force.
  EXPECT_EQ(callLines(), (std::vector<std::string>{"timedatectl set-timezone Europe/Berlin", "timedatectl set-ntp false",
                                                   "timedatectl show"}));
  EXPECT_NE(r.value.text.find(R"("timezone":"Europe/Berlin","ntp":false,"synced":false})"), std::string::npos)
      << r.value.text;

  // Only NTP: nothing else is run.
  ::unlink(calls().c_str());
  r = call("system.time", R"({"NTP":true})");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(callLines(), (std::vector<std::string>{"timedatectl set-ntp true", "timedatectl show"}));
  EXPECT_NE(timedate().find("NTP=yes"), std::string::npos);

  // Neither member: nothing changes, the current state comes back.
  ::unlink(calls().c_str());
  r = call("system.time", "{}");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(callLines(), std::vector<std::string>{"timedatectl show"});
  // No parameters at all are accepted just like an empty object.
  r = call("system.time", "");
  ASSERT_FALSE(r.err);
}

TEST_F(Time, ZoneChecksBeforeAnythingRuns) {
  // Two checks follow each other. The pattern refuses "..", a space and a fourth part as
  // "ungültige Zeitzone"; a name that passes it but has no zone file is "Zeitzone unbekannt".
  // Values of the wrong type fail earlier, when the parameters are read.
  struct Case {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({"timezone":"../etc"})", "ungültige Zeitzone"},
      {R"({"timezone":"Europe/Berlin/Mitte/Nord"})", "ungültige Zeitzone"},
      {R"({"timezone":"Europe/Ber lin"})", "ungültige Zeitzone"},
      {R"({"timezone":"utc"})", "Zeitzone unbekannt"},  // the pattern allows it, tzdata has no such file
      {R"({"timezone":"Europe/Atlantis","ntp":true})", "Zeitzone unbekannt"},
      {R"({"timezone":5})", "ungültige Parameter"},
      {R"({"ntp":"ja"})", "ungültige Parameter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("system.time", c.params).err.text(), c.error) << c.params;
  }
  // One look after all the cases is enough, as the log only grows. It also shows that the valid
  // "ntp":true beside the unknown zone was not carried out.
  EXPECT_TRUE(callLines().empty());
  // The pattern admits three parts and UTC.
  for (const char* zone : {"America/Argentina/Buenos_Aires", "UTC", "Etc/GMT+5"}) {
    ::unlink(calls().c_str());
    auto r = call("system.time", std::string(R"({"timezone":")") + zone + "\"}");
    EXPECT_FALSE(r.err) << zone << ": " << r.err.text();
    // Only the first entry is compared, because the read for the reply is logged after it.
    EXPECT_EQ(callLines().front(), std::string("timedatectl set-timezone ") + zone);
  }
}

TEST_F(Time, AFailedZoneChangeLeavesNTPAlone) {
  program("timedatectl",
          "echo \"timedatectl $*\" >>\"$FAKE_SYSTEMCTL_LOG\"\n"
          "[ \"$1\" = set-timezone ] && { echo 'Failed to set time zone: Access denied' >&2; exit 1; }\n"
          "exit 0");
  auto r = call("system.time", R"({"timezone":"Europe/Berlin","ntp":true})");
  // The message is the program's name followed by what it wrote to stderr, without the line end.
  EXPECT_EQ(r.err.text(), "timedatectl: Failed to set time zone: Access denied");
  EXPECT_EQ(callLines(), std::vector<std::string>{"timedatectl set-timezone Europe/Berlin"});
}

TEST_F(Time, TestModeSkipsTheZoneFileAndOnlyLogs) {
  testMode(true);
  // Outside test mode this zone is refused because it has no file; here the call must succeed,
  // which shows that the file check is skipped.
  auto r = call("system.time", R"({"timezone":"Europe/Atlantis","ntp":false})");
  ASSERT_FALSE(r.err) << r.err.text();
  // Only the read ran: timedatectl was not asked to change anything.
  EXPECT_EQ(callLines(), std::vector<std::string>{"timedatectl show"});
  // The pattern still applies in test mode, so a malformed name is refused as usual.
  EXPECT_EQ(call("system.time", R"({"timezone":"../x"})").err.text(), "ungültige Zeitzone");
}

}  // namespace
