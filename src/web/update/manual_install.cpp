// POST /api/updates/install: hands a package of the updates folder to the
// agent, which starts the installer as root.
#include "agent/call.h"
#include "base/files.h"
#include "paths/paths.h"
#include "update/package.h"
#include "web/helpers.h"
#include "web/server.h"

namespace web {
namespace {

struct InstallRequest {
  std::string File;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("file", &InstallRequest::File)}; }
};

}  // namespace

void Server::installUpdate(Request& r, Response& w) {
  InstallRequest req;
  if (base::Error e = readJSON(r, req)) return fail(w, 400, e.text());
  const std::string name = base::Base(req.File);
  auto inspected = update::Inspect(paths::Join(paths::Join(paths::Data(), "updates"), name));
  if (inspected.err) return fail(w, 400, inspected.err.text());
  const update::Manifest& m = inspected.value;
  if (base::Error e = update::Check(m)) return fail(w, 400, e.text());
  // Written before the hand-over: the installer restarts this process, and
  // a reply read afterwards may never be acted on.
  LogAct(currentUser(r), fmt::format("Panel-Update auf {} (Stand {}) gestartet", m.Version, m.Level));
  if (base::Error e = agent::Call("panel.update", base::json::Object().set("file", name))) {
    return fail(w, 502, e.text());
  }
  writeJSON(w, 202, base::json::Object().set("ok", true).set("version", m.Version).set("level", m.Level));
}

}  // namespace web
