// The agent in test mode for the backup tests: sites, data and backups in
// a folder of the test's own.
#pragma once

#include <cstdlib>

#include "support/testenv.h"

namespace backup_test {

inline void EnterTestMode(const testenv::TempDir& dir) {
  ::setenv("PANEL_DRYRUN", "1", 1);
  ::setenv("PANEL_WWW", dir.sub("www").c_str(), 1);
  ::setenv("PANEL_DATA", dir.sub("data").c_str(), 1);
}

inline void LeaveTestMode() {
  for (const char* v : {"PANEL_DRYRUN", "PANEL_WWW", "PANEL_DATA"}) ::unsetenv(v);
}

}  // namespace backup_test
