// The planned shutdown as systemd keeps it, and system.power's operations.
#include "agent/system/power.h"

#include "system_env.h"

namespace {

using system_test::SystemEnv;

class Power : public SystemEnv {};

// Goes through the state file's forms in turn: missing, complete, with an unreadable time, and
// without a time. The file is rewritten in place, as powerState reads it anew on each call.
TEST_F(Power, StateFromSystemdsFile) {
  const std::string file = dir.sub("scheduled");
  EXPECT_EQ(base::json::Marshal(agent::powerState(file)), R"({"scheduled":false})");
  testenv::WriteText(file, "USEC=1735787045500000\nWARN_WALL=1\nMODE=reboot\n");
  auto p = agent::powerState(file);
  EXPECT_TRUE(p.Scheduled);
  EXPECT_EQ(*p.Mode, "reboot");
  // USEC counts microseconds: 1735787045500000 divided by 1000000 is 1735787045.5, and the half
  // second is dropped.
  EXPECT_EQ(*p.At, base::Time::FromUnix(1735787045).RFC3339());
  EXPECT_EQ(base::json::Marshal(p), R"({"scheduled":true,"mode":"reboot","at":")" + *p.At + "\"}");
  testenv::WriteText(file, "USEC=bald\nMODE=poweroff\n");
  p = agent::powerState(file);
  // A USEC that is no number still counts as a plan; its time falls back to 0, the start of 1970.
  EXPECT_EQ(*p.At, base::Time::FromUnix(0).RFC3339());
  EXPECT_EQ(*p.Mode, "poweroff");
  testenv::WriteText(file, "MODE=reboot\n");  // without USEC nothing is planned
  EXPECT_EQ(base::json::Marshal(agent::powerState(file)), R"({"scheduled":false})");
}

TEST_F(Power, OperationsInTestModeOnlyLogAndAnswerTheRealState) {
  testMode(true);
  usePath(true);
  EXPECT_EQ(call("system.power", R"({"op":"halt"})").err.text(), "unbekannte Aktion");
  EXPECT_EQ(call("system.power", R"({"op":"Reboot"})").err.text(), "unbekannte Aktion");
  // Missing parameters are treated like an operation nobody knows, not as a malformed request.
  EXPECT_EQ(call("system.power", "").err.text(), "unbekannte Aktion");
  for (const char* op : {"reboot", "poweroff", "cancel"}) {
    auto r = call("system.power", std::string(R"({"op":")") + op + "\"}");
    ASSERT_FALSE(r.err) << op << ": " << r.err.text();
    // Called without a path, powerState reads the host's own file, so the expected answer is
    // computed here and not written down.
    EXPECT_EQ(r.value.text, base::json::Marshal(agent::powerState())) << op;
  }
  EXPECT_TRUE(callLines().empty());  // shutdown itself never ran
}

TEST_F(Power, TheRunnersErrorEndsTheAction) {
  usePath(true);  // the stand-in fails without a place for its plan, as shutdown does without logind
  ::unsetenv("FAKE_SHUTDOWN_FILE");
  EXPECT_EQ(call("system.power", R"({"op":"reboot"})").err.text(),
            "shutdown: Failed to connect to bus: No such file or directory");
  // One attempt was made and not repeated. The delay of one minute and the message for logged-in
  // users belong to the command.
  EXPECT_EQ(callLines(), std::vector<std::string>{"shutdown -r +1 Neustart über das Panel"});
}

}  // namespace
