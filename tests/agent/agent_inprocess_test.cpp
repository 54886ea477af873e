// The agent's connection handling, served from this process so that a test
// action can misbehave on purpose.
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "agent/serve.h"
#include "base/files.h"
#include "support/agent_process.h"

namespace {

TEST(AgentInProcess, EscapedExceptionBecomesAnErrorAndServingGoesOn) {
  static testenv::TempDir dir;  // outlives the serving thread
  ::setenv("PANEL_RUN", dir.sub("run").c_str(), 1);
  ::setenv("PANEL_LOG", dir.sub("log").c_str(), 1);
  ::setenv("PANEL_DRYRUN", "1", 1);
  agent::Init();
  // The exception leaves the handler uncaught, so turning it into a reply is up to the code that
  // calls the handler.
  agent::Register("test.throw", [](const base::json::Raw&) -> base::Result<base::json::Raw> {
    throw std::runtime_error("kaputt");
  });
  agent::Register("test.nothing", [](const base::json::Raw& p) -> base::Result<base::json::Raw> {
    // Parameters the request left out arrive empty.
    if (!p.empty()) return base::Error("Parameter unerwartet");
    return agent::NoResult();
  });
  // Serve runs beyond the end of this test, so the thread is detached instead of joined.
  std::thread([] { (void)agent::Serve(); }).detach();
  const std::string sock = dir.sub("run/agent.sock");
  // Waits up to about 3 seconds (300 times 10 ms) for the socket file; if it does not appear, the
  // exchanges below fail.
  for (int i = 0; i < 300 && !base::FileExists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(testenv::RawExchange(sock, "{\"action\":\"test.throw\"}\n", false),
            "{\"ok\":false,\"error\":\"interner Fehler: kaputt\"}\n");
  // This request comes after the exception, so its answer shows that serving went on; NoResult is
  // sent as null data.
  EXPECT_EQ(testenv::RawExchange(sock, "{\"action\":\"test.nothing\"}\n", false), "{\"ok\":true,\"data\":null}\n");
  EXPECT_EQ(testenv::RawExchange(sock, "{\"action\":\"ping\"}\n", false),
            "{\"ok\":true,\"data\":{\"version\":\"0.22.2\"}}\n");
  ::unsetenv("PANEL_DRYRUN");
}

}  // namespace
