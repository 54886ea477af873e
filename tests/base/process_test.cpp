#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "support/testenv.h"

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

// Standard error past its cap keeps its end, where a message's reason
// stands, however much came between; "…" marks what was dropped.
TEST(RunProcess, CappedStandardErrorKeepsItsStartAndItsEnd) {
  const std::string middle(300000, 'm');  // beyond one pipe buffer and one read
  struct Case {
    std::string text;
    size_t tail;
    std::string kept;
  } cases[] = {
      {"open /w/" + middle + ": file name too long", 23, "open /w/mm…mmm: file name too long"},
      {"0123456789abc", 9, "0123456789abc"},  // start and end meet: nothing dropped
      {"0123456789abcdefghijklmnopqrstuvwxyz", 9, "0123456789…rstuvwxyz"},
      {"0123456789abcdefghijklmnopqrstuvwxyz", 0, "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    base::ProcessOptions opts;
    opts.mergeStderr = false;
    opts.maxErrors = 10;
    opts.maxErrorsTail = c.tail;
    opts.input = c.text;
    base::ProcessResult res = base::RunProcess("sh", {"-c", "cat >&2; exit 1"}, opts);
    EXPECT_EQ(res.failure, "exit status 1");
    EXPECT_EQ(res.errors, c.kept);
  }
}

// A program that ends without reading its input leaves this process alone,
// also where SIGPIPE is at its default action, and gets its exit status.
TEST(RunProcess, ProgramThatLeavesItsInputUnreadDoesNotEndTheCaller) {
  const auto pipeBefore = ::signal(SIGPIPE, SIG_DFL);
  base::ProcessOptions opts;
  const std::string input(4 << 20, 'x');  // beyond what the pipe holds
  opts.input = input;
  base::ProcessResult r = base::RunProcess("sh", {"-c", "exit 3"}, opts);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.failure, "exit status 3");
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE is left pending";
  ::signal(SIGPIPE, pipeBefore);
}

// A program starts the same way whether it changes its user or not: in a
// process group of its own (which a time-out ends whole), with no signal
// blocked, SIGPIPE at its default action and nothing open beyond the three
// standard descriptors; one that cannot be started fails with the reason.
TEST(RunProcess, ProgramsStartAloneAndCleanWithOrWithoutAUserChange) {
  testenv::TempDir dir;
  const std::string broken = dir.sub("kaputt");
  testenv::WriteText(broken, "#!/gibt/es/nicht\n");
  ASSERT_EQ(::chmod(broken.c_str(), 0755), 0);
  // As a library may leave one: open, without close-on-exec.
  const int stray = ::dup2(::open("/dev/null", O_RDONLY), 77);
  ASSERT_EQ(stray, 77);
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  const auto pipeBefore = ::signal(SIGPIPE, SIG_IGN);

  const std::string script =
      "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo eigene Gruppe; "
      "[ -e /proc/$$/fd/77 ] || echo nichts geerbt; kill -PIPE $$; echo SIGPIPE ignoriert";
  for (const bool asUser : {false, true}) {
    if (asUser && ::geteuid() != 0) continue;  // only root may set a user
    SCOPED_TRACE(asUser ? "mit Benutzer" : "ohne Benutzer");
    base::ProcessOptions opts;
    if (asUser) {
      opts.uid = ::geteuid();
      opts.gid = ::getegid();
    }
    base::ProcessResult r = base::RunProcess("sh", {"-c", script}, opts);
    EXPECT_EQ(r.output, "eigene Gruppe\nnichts geerbt\n");
    EXPECT_EQ(r.failure, "signal: broken pipe");
    // The mask of the started program itself: a shell blocks every signal
    // while it waits for a child of its own, so a script cannot read it.
    base::ProcessResult mask = base::RunProcess("grep", {"SigBlk", "/proc/self/status"}, opts);
    EXPECT_EQ(mask.output, "SigBlk:\t0000000000000000\n");

    base::ProcessResult bad = base::RunProcess(broken, {}, opts);
    EXPECT_FALSE(bad.started);
    EXPECT_EQ(bad.failure, "fork/exec " + broken + ": no such file or directory");
  }

  ::signal(SIGPIPE, pipeBefore);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(stray);
}

}  // namespace
