// services.list and service.action: only services on the effective list are
// read or acted on.
#include "agent/system/services.h"

#include <re2/re2.h>

#include <algorithm>

#include "agent/registry.h"
#include "agent/runner.h"
#include "agent/services_registry.h"
#include "agent/system/query.h"
#include "base/process.h"
#include "paths/paths.h"

namespace agent {
namespace {

const RE2& serviceNamePattern() {
  // Allows 1 to 64 characters. The first must be a letter or digit, so a name can never begin with
  // "-" and be taken as an option; slashes and spaces are excluded everywhere.
  static const RE2 re("^[a-z0-9][a-z0-9.@-]{0,63}$");
  return re;
}

// The list is fetched anew on each call, so the answer follows its current content.
bool onEffectiveList(const std::string& name) {
  const auto names = EffectiveServices();
  return std::find(names.begin(), names.end(), name) != names.end();
}

struct ActionRequest {
  std::string Name;
  std::string Op;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("Name", &ActionRequest::Name), base::json::field("Op", &ActionRequest::Op)};
  }
};

base::Result<json::Raw> servicesList(const json::Raw&) { return Reply(listServices()); }

base::Result<json::Raw> serviceAction(const json::Raw& params) {
  ActionRequest req;
  if (base::Error e = Decode(params, req)) return e;
  // A name must pass both tests: being on the list is not enough if its form does not fit, and a
  // well-formed name off the list is refused with the same message.
  if (!RE2::FullMatch(req.Name, serviceNamePattern()) || !onEffectiveList(req.Name)) {
    return base::Error("Dienst ist nicht freigegeben");
  }
  static const std::vector<std::string> ops = {"start", "stop", "restart", "reload"};
  if (std::find(ops.begin(), ops.end(), req.Op) == ops.end()) return base::Error("unbekannte Aktion");
  // Only stopping is refused; start, restart and reload of this service go through.
  if (req.Op == "stop" && req.Name == "ssh") {
    return base::Error("SSH wird aus Sicherheitsgründen nicht über das Panel gestoppt");
  }
  // The suffix is always appended, so a name like "a.timer" addresses "a.timer.service" and not a
  // timer unit.
  if (auto r = Run(nullptr, {}, "systemctl", {req.Op, req.Name + ".service"}); r.err) return r.err;
  return NoResult();
}

struct DetailRequest {
  std::string Name;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("Name", &DetailRequest::Name)}; }
};

base::Result<json::Raw> serviceDetailAction(const json::Raw& params) {
  DetailRequest req;
  if (base::Error e = Decode(params, req)) return e;
  // Checked before serviceDetail, which builds the unit name from its argument without testing it.
  if (!onEffectiveList(req.Name)) return base::Error("unbekannter Dienst");
  auto detail = serviceDetail(req.Name);
  if (detail.err) return detail.err;
  return Reply(detail.value);
}

}  // namespace

// Runs systemctl once per name, in list order, and leaves out services that are not loaded. In
// test mode nothing is run and each name is reported as active and enabled.
std::vector<ServiceInfo> listServices() {
  std::vector<ServiceInfo> out;
  for (const auto& name : EffectiveServices()) {
    if (paths::DryRun()) {
      out.push_back({name, "active", "enabled"});
      continue;
    }
    base::ProcessOptions opts;
    opts.extraEnv = {kParseLocale};
    // Keeps messages on standard error out of the text that is split into properties.
    opts.mergeStderr = false;
    // A failed run is not an error: whatever it printed is read.
    auto res = base::RunProcess("systemctl", {"show", name + ".service", "-p", "LoadState", "-p", "ActiveState", "-p",
                                              "UnitFileState"},
                                opts);
    auto props = splitKeyValueLines(res.output);
    // Covers a failed run too: without output LoadState is empty, so the service is dropped.
    if (props["LoadState"] != "loaded") continue;
    out.push_back({name, props["ActiveState"], props["UnitFileState"]});
  }
  return out;
}

// The pattern is built here through its static, before the first request needs it.
void registerServiceActions() {
  (void)serviceNamePattern();
  Register("services.list", servicesList);
  Register("service.action", serviceAction);
  Register("service.detail", serviceDetailAction);
}

}  // namespace agent
