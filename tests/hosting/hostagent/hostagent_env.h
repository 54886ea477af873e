// Test mode with a fixed www root for the hosting agent's tests: PHP 8.2
// and 8.3 count as installed and nothing outside the process is touched.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace hostagent_test {

class TestMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PANEL_DRYRUN", "1", 1);
    ::setenv("PANEL_WWW", "/srv/www", 1);
  }
  void TearDown() override {
    ::unsetenv("PANEL_DRYRUN");
    ::unsetenv("PANEL_WWW");
  }
};

}  // namespace hostagent_test
