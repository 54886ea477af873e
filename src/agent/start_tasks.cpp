#include "agent/start_tasks.h"

#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"

namespace agent {
namespace {

struct StartTask {
  std::string name;
  std::function<void()> run;
};

// Filled during start-up only, read once by the task that runs them.
std::vector<StartTask>& startTasks() {
  static std::vector<StartTask> tasks;
  return tasks;
}

}  // namespace

void AtStart(const std::string& name, std::function<void()> task) {
  startTasks().push_back({name, std::move(task)});
}

void runStartTasks() {
  if (startTasks().empty()) return;
  try {
    std::thread([] {
      for (const auto& t : startTasks()) {
        try {
          t.run();
        } catch (const std::exception& e) {
          base::Logf("{}: interner Fehler: {}", t.name, e.what());
        } catch (...) {
          base::Logf("{}: interner Fehler", t.name);
        }
      }
    }).detach();
  } catch (const std::exception& e) {
    // The agent serves on; what the tasks would have done stays undone.
    base::Logf("Aufgaben beim Start nicht ausgeführt: {}", e.what());
  }
}

}  // namespace agent
