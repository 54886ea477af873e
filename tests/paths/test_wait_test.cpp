// The waits that tests may shorten: only in test mode, and only by a whole
// number of milliseconds; anything else leaves the program's own wait.
#include "paths/test_wait.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

constexpr const char* kWaitVariable = "PANEL_TEST_SOME_WAIT";
// The fallback differs from all three numbers the table accepts (100, 0 and 3600000), so a row
// cannot pass by mixing up the two outcomes.
const milliseconds kUsualWait{1500};

class TestWait : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so both variables are removed here, or later
  // tests in the same binary would inherit the last row.
  void TearDown() override {
    ::unsetenv("PANEL_DRYRUN");
    ::unsetenv(kWaitVariable);
  }
};

TEST_F(TestWait, OnlyAWholeNumberInTestModeReplacesTheWait) {
  struct Case {
    const char* dryRun;  // nullptr: unset
    const char* value;   // nullptr: unset
    milliseconds want;
  } cases[] = {
      {"1", "100", milliseconds(100)},
      {"1", "0", milliseconds(0)},
      {"1", "3600000", milliseconds(3600000)},
      {"1", nullptr, kUsualWait},
      {"1", "", kUsualWait},
      {"1", "-5", kUsualWait},
      {"1", "12x", kUsualWait},
      {"1", " 12", kUsualWait},
      {"1", "1.5", kUsualWait},
      {"1", "99999999999999999999", kUsualWait},
      {nullptr, "100", kUsualWait},
      {"0", "100", kUsualWait},
      {"true", "100", kUsualWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("PANEL_DRYRUN=") + (c.dryRun ? c.dryRun : "<unset>") + " " + kWaitVariable + "=" +
                 (c.value ? c.value : "<unset>"));
    // Each row must set or remove both variables, since values outlive the loop pass: the row with
    // PANEL_DRYRUN unset would otherwise still see the "1" of the row before it.
    if (c.dryRun) {
      ::setenv("PANEL_DRYRUN", c.dryRun, 1);
    } else {
      ::unsetenv("PANEL_DRYRUN");
    }
    if (c.value) {
      ::setenv(kWaitVariable, c.value, 1);
    } else {
      ::unsetenv(kWaitVariable);
    }
    EXPECT_EQ(paths::TestWait(kWaitVariable, kUsualWait).count(), c.want.count());
  }
}

}  // namespace
