// panel.update hands the installer to the service manager as a transient
// unit of its own: the installer stops and restarts both services, so it
// must not run inside the agent.
#include <sys/stat.h>

#include "agent/registry.h"
#include "agent/runner.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/times.h"
#include "paths/paths.h"
#include "update/package.h"

namespace agent {
namespace {

struct UpdateRequest {
  std::string File;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("File", &UpdateRequest::File)}; }
};

// Replies once systemd-run has handed over the unit, not when the installer is done. Both output
// streams are appended to update.log, the file panelUpdateLog reads, so progress has to be
// followed there.
base::Result<json::Raw> panelUpdate(const json::Raw& params) {
  UpdateRequest req;
  if (base::Error e = Decode(params, req)) return e;
  // The name is checked before it becomes part of a path, since that path goes on to the
  // installer.
  if (!update::ValidPackageName(req.File)) return base::Error("ungültiger Dateiname");
  const std::string pkg = paths::Join(paths::Join(paths::Data(), "updates"), req.File);
  struct stat st;
  if (::stat(pkg.c_str(), &st) != 0) return base::Error("Update-Datei nicht gefunden");
  // The Unix seconds give successive updates different unit names; two within the same second
  // would share one. With --collect, systemd unloads the unit even after a failed run.
  const std::string unit = std::string(base::ProgramName) + "-update-" + std::to_string(base::Time::Now().Unix());
  const std::string installer = paths::Join(paths::Join(paths::Opt(), "bin"), base::ProgramName);
  const std::string log = paths::Join(paths::Log(), "update.log");
  auto res = Run(nullptr, {}, "systemd-run",
                 {"--unit=" + unit, "--collect", "--property=StandardOutput=append:" + log,
                  "--property=StandardError=append:" + log, installer, "update", pkg});
  if (res.err) return res.err;
  return Reply(json::Object().set("unit", unit));
}

base::Result<json::Raw> panelUpdateLog(const json::Raw&) {
  auto content = base::ReadFile(paths::Join(paths::Log(), "update.log"));
  // A log that cannot be read, such as before the first update, is reported as empty text, not as
  // an error.
  std::string log = content.err ? std::string() : content.value;
  constexpr size_t kMax = 20000;
  // Keeps the newest 20000 bytes: of 25000, the first 5000 go. The cut counts bytes, so the text
  // may begin in the middle of a line.
  if (log.size() > kMax) log = log.substr(log.size() - kMax);
  return Reply(json::Object().set("log", log));
}

}  // namespace

void registerUpdateActions() {
  Register("panel.update", panelUpdate);
  Register("panel.updatelog", panelUpdateLog);
}

}  // namespace agent
