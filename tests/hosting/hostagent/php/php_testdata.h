// Output of apt, dpkg and php recorded on a Debian 12 machine, kept in
// testdata/ beside these tests.
#pragma once

#include <string>

#include "support/testenv.h"

namespace php_test {

inline std::string recorded(const std::string& name) {
  return testenv::ReadText(testenv::SourceDir() + "/tests/hosting/hostagent/php/testdata/" + name);
}

}  // namespace php_test
