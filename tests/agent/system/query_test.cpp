// The bounded read-only command of the system actions.
#include "agent/system/query.h"

#include "system_env.h"

namespace {

using namespace std::chrono_literals;
using system_test::SystemEnv;

class Query : public SystemEnv {};

// The text after exec: names the program asked for, and the value stays empty because nothing ran.
TEST_F(Query, MissingProgramRunsNothingAndNamesIt) {
  isolatedPath();
  auto r = agent::query(1s, "no-such-tool", {"x"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "exec: \"no-such-tool\": executable file not found in $PATH");
  EXPECT_EQ(r.value, "");
}

// A failed run still returns what it printed. The blanks before out and the empty line at the end
// are trimmed from the joined text; the line break between the two streams stays.
TEST_F(Query, OutputAndErrorsTogetherTrimmedAlsoWhenTheRunFails) {
  program("probe", "echo '  out'; echo err >&2; echo; exit 3");
  for (bool test : {false, true}) {
    testMode(test);  // reads run in test mode too
    auto r = agent::query(2s, "probe", {});
    ASSERT_TRUE(r.err) << test;
    EXPECT_EQ(r.err.text(), "exit status 3");
    EXPECT_EQ(r.value, "out\nerr");
  }
}

TEST_F(Query, ParsedProgramsRunInTheCLocaleWhateverTheServersLanguage) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("LANG", "fr_FR.UTF-8", 1);
  // LC_ALL overrides LANG and the other locale variables, so this one value shows which language
  // the program would use.
  program("probe", "echo \"$LC_ALL\"");
  auto r = agent::query(2s, "probe", {});
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, "C");
}

TEST_F(Query, TimeLimitEndsAHangingProgram) {
  // exec replaces the shell with sleep, so the kill hits the hanging process itself and no
  // grandchild keeps the output open. What was printed before the limit is still returned.
  program("probe", "echo begun; exec /bin/sleep 30");
  auto r = agent::query(300ms, "probe", {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "signal: killed");
  EXPECT_EQ(r.value, "begun");
}

// A line without an equals sign is ignored, an empty key or value is allowed, and of the two lines
// for A the second counts.
TEST(KeyValueLines, SplitAtTheFirstEqualsLaterKeysWin) {
  auto kv = agent::splitKeyValueLines("A=1\nno line\nB=x=y\nA=2\n=empty\nC=\n");
  EXPECT_EQ(kv, (std::map<std::string, std::string>{{"", "empty"}, {"A", "2"}, {"B", "x=y"}, {"C", ""}}));
}

}  // namespace
