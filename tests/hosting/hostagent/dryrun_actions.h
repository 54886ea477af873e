// The agent's actions called in process, in test mode: a fixture that
// registers every action with a log folder of its own, the call of one
// action by name and the wait for the end of a job it started.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "base/json.h"
#include "hosting/hostagent/init.h"
#include "support/testenv.h"

namespace hostagent_test {

inline base::Result<base::json::Raw> callAction(const std::string& action, const std::string& params) {
  const agent::Handler* h = agent::Lookup(action);
  if (!h) return base::Error("nicht registriert: " + action);
  return agent::safeCall(*h, base::json::Raw(params));
}

// The job with that id once it no longer runs.
inline agent::Job waitJob(const std::string& id) {
  agent::Job job;
  for (int i = 0; i < 500; ++i) {
    auto r = callAction("job.get", R"({"id":")" + id + R"("})");
    if (!r.err && !base::json::Unmarshal(r.value.text, job) && job.Status != "running") return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "job " << id << " did not end";
  return job;
}

class DryRunActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PANEL_DRYRUN", "1", 1);
    ::setenv("PANEL_LOG", dir.sub("log").c_str(), 1);
    agent::Init();
    hostagent::Init();
  }
  void TearDown() override {
    for (const char* v : {"PANEL_DRYRUN", "PANEL_LOG", "PANEL_TEST_REPO", "PANEL_TEST_REPO_UNSUPPORTED"}) ::unsetenv(v);
  }
  testenv::TempDir dir;
};

}  // namespace hostagent_test
