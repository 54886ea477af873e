// apt.check and apt.upgrade.
#include "agent/system/apt.h"

#include <mutex>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "base/files.h"
#include "base/text.h"
#include "base/times.h"
#include "paths/paths.h"

namespace agent {
namespace {

constexpr std::chrono::milliseconds kRunnerLimit{30 * 60 * 1000};

// Only one apt job body runs at a time; a second waits for the first.
std::mutex& aptMu() {
  static std::mutex mu;
  return mu;
}

base::Result<std::string> runApt(Writer& log, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                 bool* timedOut = nullptr) {
  RunSpec spec;
  spec.log = &log;
  spec.env = aptEnv();
  spec.program = "apt-get";
  spec.args = args;
  spec.timeout = limit;
  spec.timedOut = timedOut;
  return RunWith(spec);
}

template <class Body>
base::Result<json::Raw> startAptJob(const std::string& type, const std::string& title, Body body) {
  return JobReply(StartJob(type, title, [body](Writer& log) -> base::Result<json::Raw> {
    auto r = body(log);
    if (r.err) return r.err;
    return json::ToRaw(r.value);
  }));
}

}  // namespace

const std::vector<std::string>& aptEnv() {
  static const std::vector<std::string> env = {"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C"};
  return env;
}

std::vector<Package> parseUpgradable(const std::string& output) {
  std::vector<Package> out;
  for (const auto& line : base::Split(output, "\n")) {
    if (line.find("upgradable from") == std::string::npos) continue;
    auto words = base::Fields(line);
    if (words.size() < 6) continue;
    Package p;
    const size_t slash = words[0].find('/');
    p.Name = words[0].substr(0, slash);
    p.To = words[1];
    p.From = words[5];
    if (!p.From.empty() && p.From.back() == ']') p.From.pop_back();
    p.Security = slash != std::string::npos && words[0].find("security", slash + 1) != std::string::npos;
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<AptResult> listUpgradable(Writer& log) {
  AptResult result;
  result.Checked = base::Time::Now();
  if (paths::DryRun()) {
    result.Packages = {{"openssl", "3.0.15-1", "3.0.16-1", true}, {"nginx", "1.22.1-9", "1.22.1-9+deb12u1", false}};
    return result;
  }
  auto listed = Run(nullptr, aptEnv(), "apt", {"list", "--upgradable"});
  if (listed.err) return {result, listed.err};
  result.Packages = parseUpgradable(listed.value);
  result.RebootRequired = base::FileExists("/var/run/reboot-required");
  log.write(std::to_string(result.Packages.size()) + " Pakete können aktualisiert werden.\n");
  return result;
}

base::Result<AptResult> aptCheck(Writer& log) {
  std::lock_guard<std::mutex> lock(aptMu());
  if (auto r = runApt(log, {"update"}, kRunnerLimit); r.err) return r.err;
  return listUpgradable(log);
}

base::Result<AptResult> aptUpgrade(Writer& log, std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(aptMu());
  if (auto r = runApt(log, {"update"}, limit); r.err) return r.err;
  bool timedOut = false;
  auto r = runApt(log,
                  {"-y", "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold", "upgrade"},
                  limit, &timedOut);
  if (r.err) {
    // dpkg was stopped in the middle: packages may be unpacked but not
    // configured, and every later apt run refuses until that is finished.
    if (timedOut) {
      return base::Error(r.err.text() +
                         " – Zeitlimit überschritten, das Upgrade wurde abgebrochen: Pakete können halb "
                         "konfiguriert sein, bitte „dpkg --configure -a“ ausführen");
    }
    return r.err;
  }
  return listUpgradable(log);
}

void registerAptActions() {
  Register("apt.check", [](const json::Raw&) {
    return startAptJob("apt.check", "Paketquellen prüfen", [](Writer& log) { return aptCheck(log); });
  });
  Register("apt.upgrade", [](const json::Raw&) {
    return startAptJob("apt.upgrade", "Systempakete aktualisieren",
                       [](Writer& log) { return aptUpgrade(log, kRunnerLimit); });
  });
}

}  // namespace agent
