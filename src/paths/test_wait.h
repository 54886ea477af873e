// Waits of the running program that the tests may shorten: in test mode a
// PANEL_TEST_… variable holding a whole number of milliseconds replaces the
// wait, so that a test sees the step happen instead of sitting it out.
#pragma once

#include <chrono>

namespace paths {

// The wait the variable name gives in test mode (PANEL_DRYRUN=1); otherwise,
// and when the variable is unset, empty or not a whole number of
// milliseconds (0 or more), usual.
std::chrono::milliseconds TestWait(const char* name, std::chrono::milliseconds usual);

}  // namespace paths
