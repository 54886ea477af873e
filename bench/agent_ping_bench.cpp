// Round trips per second of `ping` through agent::Call, with 1 and with 32
// concurrent clients, against the real agent binary in test mode.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/call.h"
#include "support_tempdir.h"

namespace {

// Each client is a thread that sends its next ping only once the last was answered, so the rate
// reflects round-trip time as well as concurrency.
double measure(int clients, std::chrono::seconds duration) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        // A true result is an error; failed calls are counted apart and never raise the rate.
        if (agent::Call("ping")) {
          ++failures;
        } else {
          ++calls;
        }
      }
    });
  }
  std::this_thread::sleep_for(duration);
  // Clients check the flag only between calls, so each finishes its current ping; the joins must
  // come before the return because the threads use these locals by reference.
  stop = true;
  for (auto& t : threads) t.join();
  if (failures) std::fprintf(stderr, "%ld Fehler\n", failures.load());
  // Whole seconds: 60000 answered calls in 2 s give 30000/s.
  return static_cast<double>(calls) / static_cast<double>(duration.count());
}

}  // namespace

int main() {
  bench::TempDir dir;
  std::string run = dir.path() + "/run", log = dir.path() + "/log";
  ::mkdir(run.c_str(), 0755);
  ::mkdir(log.c_str(), 0755);
  ::setenv("PANEL_RUN", run.c_str(), 1);
  ::setenv("PANEL_LOG", log.c_str(), 1);
  ::setenv("PANEL_DRYRUN", "1", 1);
  // Forked after the setenv calls, so the agent inherits the test folders and dry-run mode through
  // execl.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::freopen("/dev/null", "w", stderr);
    ::execl(KOVRA_BINARY, "kovra", "agent", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ends at the first answered ping, or after 300 tries with 3 s of pauses in total.
  for (int i = 0; i < 300 && agent::Call("ping"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  double one = measure(1, std::chrono::seconds(2));
  double many = measure(32, std::chrono::seconds(2));
  std::printf("agent ping über Call: %.0f/s mit 1 Client, %.0f/s mit 32 Clients (Ziel: mindestens 30000/s mit 32)\n", one,
              many);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return 0;
}
