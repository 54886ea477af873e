// Every outside address has its variable set by both test harnesses, so no
// test ever reaches a real outside service.
#include "paths/outside.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/standins.h"
#include "support/testenv.h"

namespace {

// Collects variable names from the sources themselves, so a newly added outside address is checked
// without touching this test.
TEST(Outside, EveryVariableReadIsSetByBothHarnesses) {
  std::set<std::string> read;
  // Finds only names written as a literal directly in the call; the whitespace part also matches a
  // line break after the bracket.
  const RE2 use(R"re(Outside\(\s*"([A-Z0-9_]+)")re");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testenv::SourceDir() + "/src")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".cpp") continue;
    const std::string text = testenv::ReadText(entry.path().string());
    re2::StringPiece in(text);
    // Each match moves the view past itself, which ends the loop.
    std::string name;
    while (RE2::FindAndConsume(&in, use, &name)) read.insert(name);
  }
  // Two known names guard against a scan that finds nothing, since the loop below would then pass
  // without checking anything.
  EXPECT_TRUE(read.count("PANEL_TEST_PMA_URL")) << "phpMyAdmin's feed is read through Outside";
  EXPECT_TRUE(read.count("PANEL_TEST_PMA_FILES"));
  const std::vector<std::string> env = testenv::StandInEnv();
  const std::string browser = testenv::ReadText(testenv::SourceDir() + "/tests/browser/harness.mjs");
  const std::string readme = testenv::ReadText(testenv::SourceDir() + "/README.md");
  for (const auto& name : read) {
    EXPECT_TRUE(testenv::HasEntry(env, name)) << name << " is not set by tests/support/standins.cpp";
    // The colon matches the name as an object key, not a mere mention.
    EXPECT_NE(browser.find(name + ":"), std::string::npos) << name << " is not set by tests/browser/harness.mjs";
    EXPECT_NE(readme.find("`" + name + "`"), std::string::npos) << name << " is not in the README's table";
  }
}

}  // namespace
