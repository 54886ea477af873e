/*
 * Runs the agent's server inside the test process with scripted actions, and runs single web
 * handlers without a network. get() builds the one instance; each action registered there goes
 * through dispatch, which records the call and then runs the answer set for it, or returns a plain
 * ok. mu_ guards answers and calls, since the server and the test reach them from different
 * threads.
 */
#include "support/scripted_agent.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent/registry.h"
#include "agent/serve.h"
#include "base/files.h"
#include "base/text.h"
#include "support/response_recorder.h"
#include "support/testenv.h"

namespace testenv {

// Only the first call's actions are registered; later calls return the same instance and ignore
// their list.
ScriptedAgent& ScriptedAgent::get(const std::vector<std::string>& actions) {
  static ScriptedAgent* made = [&] {
    auto* a = new ScriptedAgent;
    // The folder outlives every test of the process and goes at its end.
    static TempDir* dir = new TempDir;
    static const std::string folder = dir->path();
    // Registered after folder was constructed, so at exit it runs before folder's destructor and
    // still reads a valid path.
    std::atexit([] { RemoveAll(folder); });
    ::setenv("PANEL_RUN", dir->sub("run").c_str(), 1);
    ::setenv("PANEL_LOG", dir->sub("log").c_str(), 1);
    ::setenv("PANEL_DATA", dir->sub("data").c_str(), 1);
    ::setenv("PANEL_DRYRUN", "1", 1);
    agent::Init();
    for (const auto& action : actions) {
      agent::Register(action, [a, action](const base::json::Raw& p) { return a->dispatch(action, p.text); });
    }
    std::thread([] { (void)agent::Serve(); }).detach();
    const std::string sock = dir->sub("run/agent.sock");
    // Gives the detached thread up to 500 x 10 ms, 5 s, to create its socket.
    for (int i = 0; i < 500 && !base::FileExists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    a->st_ = std::move(store::Store::Open(dir->sub("data")).value);
    a->server_ = std::make_unique<web::Server>(*a->st_, web::Product{});
    return a;
  }();
  return *made;
}

base::Result<base::json::Raw> ScriptedAgent::dispatch(const std::string& action, const std::string& params) {
  Answer a;
  {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back({action, params});
    // Copied, so a reset() or a new answer meanwhile does not disturb the one running.
    if (auto it = answers_.find(action); it != answers_.end()) a = it->second;
  }
  // Answered outside the lock: an answer may take its time.
  if (a) return a(params);
  return base::json::Raw("{\"ok\":true}");
}

void ScriptedAgent::answer(const std::string& action, Answer a) {
  std::lock_guard<std::mutex> l(mu_);
  answers_[action] = std::move(a);
}

void ScriptedAgent::reply(const std::string& action, const std::string& json) {
  answer(action, [json](const std::string&) { return base::Result<base::json::Raw>(base::json::Raw(json)); });
}

void ScriptedAgent::fail(const std::string& action, const std::string& error) {
  answer(action, [error](const std::string&) { return base::Result<base::json::Raw>(base::Error(error)); });
}

// Registrations and the server stay; every action falls back to the plain ok.
void ScriptedAgent::reset() {
  std::lock_guard<std::mutex> l(mu_);
  answers_.clear();
  calls_.clear();
}

std::vector<std::string> ScriptedAgent::calls(const std::string& action) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& [a, p] : calls_) {
    if (a == action) out.push_back(p);
  }
  return out;
}

HandlerReply RunHandler(const std::function<void(web::Request&, web::Response&)>& handler, const HandlerCall& call) {
  web::Request req = MakeRequest("POST", call.target);
  req.params = call.params;
  req.user = "admin";
  // A body over 65536 bytes reaches the handler in several reads.
  PieceSource body(call.body, 1 << 16);
  req.setBodySource(&body);
  ResponseRecorder rec;
  web::Response w(&rec);
  handler(req, w);
  (void)w.finish();
  return {rec.status, std::string(base::TrimRight(rec.text, "\n"))};
}

}  // namespace testenv
