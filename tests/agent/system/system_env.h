// The process environment of the system actions' tests: a folder of
// programs written by the test, placed first on PATH (before the shared
// stand-ins of tests/fakes when asked), a state folder for the stand-ins,
// a call log, and test mode as asked. Everything is put back afterwards.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/text.h"
#include "support/testenv.h"

namespace system_test {

class SystemEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "/usr/bin:/bin";
    for (const char* d : {"bin", "state", "state/units", "state/journal"}) ::mkdir(dir.sub(d).c_str(), 0755);
    usePath(false);
    ::setenv("FAKE_SYSTEMCTL_LOG", calls().c_str(), 1);
    ::setenv("FAKE_SYSTEMD_STATE", dir.sub("state").c_str(), 1);
    ::setenv("FAKE_APT_LOG", calls().c_str(), 1);
    agent::Init();
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    for (const char* v : {"PANEL_DRYRUN", "FAKE_SYSTEMCTL_LOG", "FAKE_SYSTEMD_STATE", "FAKE_APT_LOG", "FAKE_APT_LIST",
                          "FAKE_APT_STATE", "FAKE_APT_FAIL_UPDATE", "FAKE_APT_UPGRADE_SLEEP", "FAKE_APT_UPDATE_SLEEP",
                          "LC_ALL", "LANG"}) {
      ::unsetenv(v);
    }
  }

  // The test's own programs first; then the shared stand-ins (and the apt
  // ones) when asked; then the system's folders.
  void usePath(bool fakes) {
    std::string path = dir.sub("bin");
    if (fakes) path += ":" + testenv::SourceDir() + "/tests/fakes/apt:" + testenv::SourceDir() + "/tests/fakes";
    ::setenv("PATH", (path + ":" + oldPath_).c_str(), 1);
  }
  // Only the test's own programs: none of the programs this machine has
  // installed are found (the test's scripts use shell built-ins or full paths).
  void isolatedPath() { ::setenv("PATH", dir.sub("bin").c_str(), 1); }

  void testMode(bool on) {
    if (on) {
      ::setenv("PANEL_DRYRUN", "1", 1);
    } else {
      ::unsetenv("PANEL_DRYRUN");
    }
  }

  // A shell script on the test's PATH.
  void program(const std::string& name, const std::string& body) {
    testenv::WriteText(dir.sub("bin/" + name), "#!/bin/sh\n" + body + "\n", 0755);
  }
  // A unit as `systemctl show` prints it, for the systemctl stand-in.
  void unit(const std::string& name, const std::string& properties) {
    testenv::WriteText(dir.sub("state/units/" + name + ".service"), properties);
  }
  void journal(const std::string& name, const std::string& lines) {
    testenv::WriteText(dir.sub("state/journal/" + name + ".service"), lines);
  }

  std::string calls() const { return dir.sub("calls.log"); }
  std::vector<std::string> callLines() const {
    std::vector<std::string> out;
    for (auto& l : base::Split(testenv::ReadText(calls()), "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }

  base::Result<base::json::Raw> call(const std::string& action, const std::string& params = "") {
    const agent::Handler* h = agent::Lookup(action);
    if (h == nullptr) return base::Error("keine Aktion " + action);
    return agent::safeCall(*h, base::json::Raw(params));
  }

  std::string fixture(const std::string& name) const {
    return testenv::SourceDir() + "/tests/agent/system/fixtures/" + name;
  }

  testenv::TempDir dir;

 private:
  std::string oldPath_;
};

}  // namespace system_test
