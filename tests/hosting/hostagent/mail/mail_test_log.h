// What a mail step did in test mode: its job log, and the agent's "[test]"
// lines, which also hold the commands run without a log.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "agent/runner.h"
#include "base/json.h"
#include "base/text.h"
#include "hosting/hostagent/hostagent_env.h"
#include "hosting/hostagent/init.h"
#include "support/text_writer.h"

namespace mail_test {

// The agent's actions in test mode, with the system's files under /srv/etc.
class MailAgent : public hostagent_test::TestMode {
 protected:
  void SetUp() override {
    TestMode::SetUp();
    ::setenv("PANEL_ETC", "/srv/etc", 1);
    hostagent::Init();
  }
  void TearDown() override {
    ::unsetenv("PANEL_ETC");
    TestMode::TearDown();
  }
};

using Log = testenv::TextWriter;

struct Ran {
  std::string log;                 // the job log
  std::vector<std::string> lines;  // the agent's "[test] …" lines, without the prefix
};

inline Ran capture(const std::function<void(agent::Writer&)>& step) {
  Log log;
  testing::internal::CaptureStderr();
  step(log);
  const std::string err = testing::internal::GetCapturedStderr();
  Ran out{log.text, {}};
  for (const auto& line : base::Split(err, "\n")) {
    const size_t at = line.find("[test] ");
    if (at != std::string::npos) out.lines.push_back(line.substr(at + 7));
  }
  return out;
}

// Whether the lines hold these, in this order (others may stand between).
inline ::testing::AssertionResult inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t at = 0;
  for (const auto& w : want) {
    while (at < lines.size() && lines[at] != w) ++at;
    if (at == lines.size()) return ::testing::AssertionFailure() << "missing or out of order: " << w << "\nin:\n"
                                                                 << base::Join(lines, "\n");
    ++at;
  }
  return ::testing::AssertionSuccess();
}

inline bool hasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The job of an action's {"job": id} reply once it has ended (or after 30 s).
inline agent::Job waitJob(const std::string& reply) {
  agent::registerJobActions();
  struct JobID {
    std::string Job;
    static constexpr auto jsonFields() { return std::tuple{base::json::field("job", &JobID::Job)}; }
  } id;
  agent::Job job;
  if (base::json::Unmarshal(reply, id)) {
    ADD_FAILURE() << "no job in " << reply;
    return job;
  }
  const agent::Handler* get = agent::Lookup("job.get");
  for (int i = 0; i < 3000 && get; ++i) {
    auto got = agent::safeCall(*get, base::json::Raw(base::json::Marshal(base::json::Object().set("id", id.Job))));
    if (got.err || base::json::Unmarshal(got.value.text, job) || job.Status != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return job;
}

}  // namespace mail_test
