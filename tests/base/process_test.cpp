#include "base/process.h"

#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A program that closes its output and goes on running must not slip past
// the time-out or the cancellation, whether standard error shares the output
// pipe or is kept apart (and still open).
TEST(RunProcess, ProgramThatClosesItsOutputStillEndsOnTimeOutAndCancel) {
  struct Case {
    const char* script;
    bool mergeStderr;
    bool cancel;
  } cases[] = {
      {"exec >/dev/null 2>&1; sleep 5", true, false},
      {"exec >/dev/null 2>&1; sleep 5", true, true},
      {"exec >/dev/null; sleep 5", false, false},
      {"exec >/dev/null; sleep 5", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.script) + (c.mergeStderr ? " (gemeinsam)" : " (getrennt)") +
                 (c.cancel ? " abgebrochen" : " Zeitlimit"));
    std::stop_source stop;
    base::ProcessOptions opts;
    opts.mergeStderr = c.mergeStderr;
    opts.timeout = c.cancel ? 60s : 300ms;
    opts.stop = stop.get_token();
    std::thread canceller([&] {
      if (!c.cancel) return;
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    base::ProcessResult res = base::RunProcess("sh", {"-c", c.script}, opts);
    canceller.join();
    EXPECT_TRUE(res.started);
    EXPECT_EQ(res.failure, "signal: killed");
  }
}

// After its output is closed the program is still served: its standard input
// keeps flowing and its separate standard error keeps being read, beyond what
// one pipe buffer holds.
TEST(RunProcess, ProgramThatClosesItsOutputStillGetsItsInput) {
  std::string input;
  for (int i = 0; input.size() < 300000; ++i) input += "Zeile " + std::to_string(i) + "\n";
  base::ProcessOptions opts;
  opts.mergeStderr = false;
  opts.input = input;
  base::ProcessResult res = base::RunProcess("sh", {"-c", "exec >/dev/null; cat >&2"}, opts);
  EXPECT_EQ(res.failure, "");
  EXPECT_EQ(res.output, "");
  EXPECT_TRUE(res.errors == input) << res.errors.size() << " von " << input.size() << " Bytes";
}

}  // namespace
