#include "web/helpers.h"

#include <thread>

#include "agent/call.h"
#include "base/json_member.h"
#include "base/log.h"
#include "paths/test_wait.h"
#include "web/server.h"

namespace web {

void writeJSONText(Response& w, int status, const std::string& jsonText) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  // Declared, the text goes out as it is written instead of being collected
  // first (a list of sites is several KiB).
  w.header().set("Content-Length", std::to_string(jsonText.size() + 1));
  w.writeHeader(status);
  (void)w.write(jsonText);
  (void)w.write("\n");
}

void fail(Response& w, int status, const std::string& message) {
  writeJSON(w, status, base::json::Object().set("error", message));
}

base::Result<std::string> readJSONBody(Request& r) {
  std::string body;
  char buf[16384];
  while (true) {
    auto n = r.readBody(buf, sizeof buf);
    if (n.err) return base::Error("ungültige Anfrage");
    if (n.value == 0) break;
    body.append(buf, n.value);
    if (body.size() > kJSONBodyLimit) return base::Error("ungültige Anfrage");
  }
  return body;
}

std::string currentUser(const Request& r) { return r.user; }

void Server::LogAct(const std::string& user, const std::string& text) {
  // The caller's answer does not hang on its log entry; the entry's loss
  // still shows in the standard log.
  if (base::Error e = st_.Update([&](store::Data& d) {
        d.Log(user, text);
        return base::Error();
      })) {
    base::Logf("Aktivität nicht gespeichert ({}): {}", text, e.text());
  }
}

void Server::WatchJob(const std::string& id, std::function<void(const agent::Job&)> callback) {
  // Read once per watcher: the tests' pace, when they set one, holds for the
  // whole job.
  const auto pause = paths::TestWait("PANEL_TEST_JOB_POLL", std::chrono::milliseconds(1500));
  std::thread([id, pause, callback = std::move(callback)] {
    try {
      for (int poll = 0; poll < 4800; ++poll) {
        std::this_thread::sleep_for(pause);
        agent::Job job;
        const base::json::Raw params = base::json::ToRaw(base::json::Object().set("id", id));
        base::json::Raw data;
        base::Error e = agent::CallRaw("job.get", &params, &data);
        if (!e && !data.empty()) e = base::json::Unmarshal(data.text, job);
        if (e) {
          base::Logf("Job {}: {}", id, e.text());
          return;
        }
        // The result as the agent wrote it, for the callers that store it.
        if (auto result = base::json::MemberText(data.text, "result")) job.Result = base::json::Raw(std::string(*result));
        if (job.Status == "running") continue;
        callback(job);
        return;
      }
    } catch (const std::exception& e) {
      base::Logf("Job {}: interner Fehler: {}", id, e.what());
    }
  }).detach();
}

}  // namespace web
