// An agent served from the test process itself, whose actions answer what
// the test tells them, with a store and web server value beside it: for
// route handlers that are run directly, without HTTP. One per process; the
// agent and the job watchers run until the process ends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/store.h"
#include "web/message.h"
#include "web/server.h"

namespace testenv {

class ScriptedAgent {
 public:
  // The answer of an action to the parameters it was sent (JSON text).
  using Answer = std::function<base::Result<base::json::Raw>(const std::string& params)>;

  // Starts it on first use, with these actions registered (later calls
  // take the actions of the first).
  static ScriptedAgent& get(const std::vector<std::string>& actions);

  // What an action answers from now on; without one it answers {"ok":true}.
  void answer(const std::string& action, Answer a);
  void reply(const std::string& action, const std::string& json);
  void fail(const std::string& action, const std::string& error);
  // Forgets the answers and the calls.
  void reset();
  // The parameters of every call of the action so far, in order.
  std::vector<std::string> calls(const std::string& action);

  store::Store& st() { return *st_; }
  web::Server& server() { return *server_; }

 private:
  ScriptedAgent() = default;
  base::Result<base::json::Raw> dispatch(const std::string& action, const std::string& params);

  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::pair<std::string, std::string>> calls_;
  std::string folder_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<web::Server> server_;
};

// A request to run a handler with directly: the path's parameters, the
// query after "?" in target, the acting user "admin" and the body.
struct HandlerCall {
  std::string target = "/";
  std::map<std::string, std::string> params;
  std::string body;
};

struct HandlerReply {
  int status = 0;
  std::string body;  // without the final line feed
};

HandlerReply RunHandler(const std::function<void(web::Request&, web::Response&)>& handler, const HandlerCall& call);

}  // namespace testenv
