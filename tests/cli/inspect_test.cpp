// `kovra inspect`: the program built with the tests' key shows their
// packages; the program as shipped trusts only the vendor's key.
#include <gtest/gtest.h>

#include "base/process.h"
#include "support/testenv.h"
#include "support/update_package.h"

namespace {

// Errors are kept apart from the output so both can be compared exactly. PANEL_ETC points to a
// folder that does not exist, so no panel.env of the machine can influence the run.
base::ProcessResult run(const std::string& binary, const std::string& package) {
  base::ProcessOptions opts;
  opts.mergeStderr = false;
  opts.extraEnv = {"PANEL_ETC=/nonexistent"};
  return base::RunProcess(binary, {"inspect", package}, opts);
}

// The default spec is an update to level 33 that needs level 32, the installed one, so it fits. A
// full package has no "Benötigt" line, and empty notes also drop the blank line before them. A
// package of level 32 gets a hint in place of the status, yet the exit code stays 0 because
// showing it succeeded.
TEST(CLIInspect, PrintsThePackageAndWhetherItFits) {
  testenv::TempDir dir;
  testenv::PackageSpec step;
  testenv::PackageSpec full;
  full.type = "full";
  full.level = 40;
  full.notes = "";
  testenv::PackageSpec old;
  old.level = 32;
  struct Case {
    const char* what;
    testenv::PackageSpec spec;
    std::string output;
  } cases[] = {
      {"step", step,
       "Paket:     kovra 0.23.0\nTyp:       update\nStand:     33\nBenötigt:  Stand 32\n"
       "Erstellt:  04.03.2025 10:20\nSignatur:  gültig\nStatus:    kann installiert werden\n\n"
       "Neu: schnellere Updates\n"},
      {"full without notes", full,
       "Paket:     kovra 0.23.0\nTyp:       full\nStand:     40\n"
       "Erstellt:  04.03.2025 10:20\nSignatur:  gültig\nStatus:    kann installiert werden\n"},
      {"installed level", old,
       "Paket:     kovra 0.23.0\nTyp:       update\nStand:     32\nBenötigt:  Stand 32\n"
       "Erstellt:  04.03.2025 10:20\nSignatur:  gültig\nHinweis:   Stand 32 (Version 0.23.0) ist bereits installiert\n\n"
       "Neu: schnellere Updates\n"},
  };
  for (const auto& c : cases) {
    testenv::WritePackage(dir.sub("p.zip"), c.spec);
    auto r = run(testenv::TestKeyBinary(), dir.sub("p.zip"));
    EXPECT_EQ(r.exitCode, 0) << c.what << r.errors;
    EXPECT_EQ(r.output, c.output) << c.what;
  }
}

TEST(CLIInspect, ShippedProgramRefusesPackagesOfTheTestKey) {
  testenv::TempDir dir;
  testenv::WritePackage(dir.sub("p.zip"), testenv::PackageSpec{});
  auto r = run(testenv::KovraBinary(), dir.sub("p.zip"));
  EXPECT_EQ(r.exitCode, 1);
  // Nothing of the package may be printed before its signature has been checked.
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.errors, "Fehler: Signatur ungültig – Paket stammt nicht vom Hersteller oder wurde verändert\n");
}

}  // namespace
