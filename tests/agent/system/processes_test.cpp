// task.kill and the processes it never reaches, on real processes.
#include "agent/system/processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "system_env.h"

namespace {

using system_test::SystemEnv;

// A child process the test owns, ended and reaped at the latest at the end.
class Child {
 public:
  // Starts the program with the argument 300, so a sleep that is left behind ends by itself after
  // five minutes. The path is resolved because /proc shows the executable with links followed, for
  // instance where /bin is a link to usr/bin. The constructor then polls for at most 500 times 2
  // ms, about a second, until exec has taken effect.
  explicit Child(const std::string& program) {
    char real[4096];
    const std::string resolved = ::realpath(program.c_str(), real) ? real : program;
    pid_ = ::fork();
    // In the child, execl returns only if it failed. _exit then leaves at once, without running
    // the exit handlers or flushing the buffers inherited from the test program.
    if (pid_ == 0) {
      ::execl(program.c_str(), program.c_str(), "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until exec has happened /proc shows the test's own program.
    for (int i = 0; i < 500 && exe() != resolved; ++i) ::usleep(2000);
  }
  ~Child() {
    // After wait() the pid is -1, and kill(-1) would signal every process the user may reach. The
    // check also covers a fork that failed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  pid_t pid() const { return pid_; }
  // readlink writes no terminating zero, so the string is built from the returned length. A link
  // that cannot be read gives an empty string, which the constructor's loop takes as not ready
  // yet.
  std::string exe() const {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // The signal that ended it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the number may be given to another process, so it is forgotten and the
    // destructor leaves it alone.
    pid_ = -1;
    // A process that exited on its own, with whatever code, gives 0.
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  // Signal 0 delivers nothing; the kernel merely checks that the pid exists and may be signalled.
  bool alive() const { return ::kill(pid_, 0) == 0; }

 private:
  pid_t pid_ = -1;
};

class Processes : public SystemEnv {};

// Pids come in as 64 bit numbers, and the danger is cutting them to the 32 bits of a pid_t:
// 4294967297 would turn into 1. The cases sit on both sides of that border and include the test's
// own process and its parent.
TEST_F(Processes, RefusedWithoutEverBecomingAnotherPid) {
  // Linux hands out pids below pid_max, so this number itself belongs to no process. If the file
  // cannot be opened the read leaves the preset value as it is.
  const int64_t pidMax = [] {
    std::ifstream in("/proc/sys/kernel/pid_max");
    int64_t v = 4194304;
    in >> v;
    return v;
  }();
  struct Case {
    int64_t pid;
    const char* error;
  } cases[] = {
      {1, "dieser Prozess kann nicht beendet werden"},
      {0, "dieser Prozess kann nicht beendet werden"},
      {-1, "dieser Prozess kann nicht beendet werden"},
      {INT64_MIN, "dieser Prozess kann nicht beendet werden"},
      {::getpid(), "dieser Prozess kann nicht beendet werden"},
      {::getppid(), "dieser Prozess kann nicht beendet werden"},
      // As a pid_t these would be 1 and -1 (every process): they exist nowhere.
      {(int64_t(1) << 32) + 1, "Prozess nicht gefunden"},
      {(int64_t(1) << 32) - 1, "Prozess nicht gefunden"},
      {int64_t(INT32_MAX) + 1, "Prozess nicht gefunden"},
      {pidMax, "Prozess nicht gefunden"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::killable(c.pid).text(), c.error) << c.pid;
  // And through the action, where the number comes from outside.
  EXPECT_EQ(call("task.kill", R"({"pid":4294967297,"signal":"KILL"})").err.text(), "Prozess nicht gefunden");
  EXPECT_EQ(call("task.kill", R"({"pid":-1})").err.text(), "dieser Prozess kann nicht beendet werden");
  EXPECT_EQ(call("task.kill", R"({"pid":1.5})").err.text(), "ungültige Parameter");
  // A number beyond 64 bits is refused while the parameters are read, just like the fraction
  // above, and is not clamped to some valid pid.
  EXPECT_EQ(call("task.kill", R"({"pid":99999999999999999999})").err.text(), "ungültige Parameter");
  // Without parameters the answer is the same as for pid 0.
  EXPECT_EQ(call("task.kill", "").err.text(), "dieser Prozess kann nicht beendet werden");
}

// killable takes the path of the panel's program as its second argument and compares it with what
// the process runs. A copy of sleep under the name kovra plays the panel here.
TEST_F(Processes, ThePanelsOwnProgramAlsoAfterItWasReplacedOnDisk) {
  const std::string copy = dir.sub("kovra");
  testenv::WriteText(copy, testenv::ReadText("/bin/sleep"), 0755);
  Child panel(copy);
  // The later checks depend on this: the child has finished its exec and the temporary path
  // contains no links, so /proc shows exactly this text.
  ASSERT_EQ(panel.exe(), copy);
  const char* text = "das Panel selbst kann hier nicht beendet werden – bitte unter Dienste neu starten";
  EXPECT_EQ(agent::killable(panel.pid(), copy).text(), text);
  // An update replaces the file: the kernel then shows "<path> (deleted)".
  ::unlink(copy.c_str());
  ASSERT_EQ(panel.exe(), copy + " (deleted)");
  EXPECT_EQ(agent::killable(panel.pid(), copy).text(), text);
  // Another program may be ended.
  EXPECT_FALSE(agent::killable(panel.pid(), "/opt/kovra/bin/kovra"));
}

// Looks for a real kernel thread, because a test cannot start one itself.
TEST_F(Processes, KernelThreadsAreLeftAlone) {
  int64_t kernelThread = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // Skips entries that are not processes, and pid 2, which is the parent of the kernel threads
      // and not one of its own children.
      if (name.find_first_not_of("0123456789") != std::string::npos || name == "2") continue;
      // The line breaks on both sides make this match the whole line, so a parent such as 21 is
      // not taken for 2.
      if (testenv::ReadText("/proc/" + name + "/status").find("\nPPid:\t2\n") != std::string::npos) {
        kernelThread = std::stoll(name);
        break;
      }
    }
    ::closedir(d);
  }
  // In a pid namespace of its own, as containers have, the host's kernel threads are not listed.
  if (kernelThread == 0) GTEST_SKIP() << "no kernel threads visible here (a container)";
  EXPECT_EQ(agent::killable(kernelThread).text(), "Kernel-Prozesse können nicht beendet werden");
}

TEST_F(Processes, TermUnlessExactlyKill) {
  struct Case {
    const char* signal;  // nullptr: no member
    int want;
  } cases[] = {{"KILL", SIGKILL}, {"kill", SIGTERM}, {"TERM", SIGTERM}, {"HUP", SIGTERM}, {nullptr, SIGTERM}};
  for (const auto& c : cases) {
    // A fresh child per case, since each one is ended by the signal it gets.
    Child victim("/bin/sleep");
    std::string params = "{\"pid\":" + std::to_string(victim.pid());
    if (c.signal) params += std::string(",\"signal\":\"") + c.signal + "\"";
    auto r = call("task.kill", params + "}");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.text, R"({"ok":true})");
    // wait() blocks until the child has ended and returns the signal that did it, so no pause is
    // needed and SIGKILL can be told from SIGTERM.
    EXPECT_EQ(victim.wait(), c.want) << (c.signal ? c.signal : "(none)");
  }
}

TEST_F(Processes, TestModeChecksButSendsNothing) {
  testMode(true);
  Child victim("/bin/sleep");
  EXPECT_EQ(call("task.kill", "{\"pid\":" + std::to_string(victim.pid()) + ",\"signal\":\"KILL\"}").value.text,
            R"({"ok":true})");
  // The answer was the same ok as in a real run, so the living child is the only sign that no
  // signal was sent.
  EXPECT_TRUE(victim.alive());
  EXPECT_EQ(call("task.kill", R"({"pid":1})").err.text(), "dieser Prozess kann nicht beendet werden");
}

TEST_F(Processes, AProcessThatIsGone) {
  Child victim("/bin/sleep");
  // Copied first, because wait() sets the child's own number to -1.
  const pid_t pid = victim.pid();
  ::kill(pid, SIGKILL);
  // Reaping is essential: a killed child that nobody has waited for stays in /proc as a zombie and
  // would still be found.
  victim.wait();
  EXPECT_EQ(agent::killable(pid).text(), "Prozess nicht gefunden");
}

}  // namespace
