// apt.check and apt.upgrade, and the one apt-get command beneath them and
// every other apt-get run of the agent.
#include "agent/system/apt.h"

#include <mutex>

#include <fmt/format.h>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "base/files.h"
#include "base/text.h"
#include "base/times.h"
#include "paths/paths.h"

namespace agent {
namespace {

// apt names the lock file it waits for in every language; the English
// text is the one of the C locale that services usually run in.
bool waitLine(std::string_view line) {
  // The English prefix is missing when apt-get runs in another locale, so the lock file's path
  // decides there. Lines marked E:, W: or N: do not count even if they name that path: the reason
  // for a failed run has to reach the log.
  if (line.starts_with("Waiting for cache lock")) return true;
  const bool message = line.starts_with("E:") || line.starts_with("W:") || line.starts_with("N:");
  return !message && line.find("/lock-frontend") != std::string_view::npos;
}

constexpr std::chrono::milliseconds kRunnerLimit{30 * 60 * 1000};

// Only one apt job body runs at a time; a second waits for the first.
std::mutex& aptMu() {
  static std::mutex mu;
  return mu;
}

base::Result<std::string> runApt(Writer& log, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                 bool* timedOut = nullptr) {
  return AptGet(log, args, {.cLocale = true, .timeout = limit, .timedOut = timedOut});
}

// Wraps an apt job body for an action: the body runs in the job, its error or JSON result becomes
// the job's outcome, and the call itself is answered by JobReply. The body is captured by value,
// as the job must not depend on this call's locals.
template <class Body>
base::Result<json::Raw> startAptJob(const std::string& type, const std::string& title, Body body) {
  return JobReply(StartJob(type, title, [body](Writer& log) -> base::Result<json::Raw> {
    auto r = body(log);
    if (r.err) return r.err;
    return json::ToRaw(r.value);
  }));
}

}  // namespace

// The fixed options come first, so args can start with the operation, such as "update". The output
// goes through a filter on this stack frame, which must be flushed after the run, or a last line
// without a line end would be lost.
base::Result<std::string> AptGet(Writer& log, const std::vector<std::string>& args, const AptGetOptions& opts) {
  RunSpec spec;
  AptLockLog filtered(log);
  spec.log = &filtered;
  spec.env = {"DEBIAN_FRONTEND=noninteractive"};
  if (opts.cLocale) spec.env.push_back("LC_ALL=C");
  spec.program = "apt-get";
  spec.args = {"-o", fmt::format("DPkg::Lock::Timeout={}", kAptLockWait.count())};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  if (opts.timeout) spec.timeout = *opts.timeout;
  spec.timedOut = opts.timedOut;
  auto r = RunWith(spec);
  filtered.flush();
  return r;
}

// True for the repeats as well, so that the callers drop them; only the first line of a wait,
// while inWait_ is still false, writes the announcement.
bool AptLockLog::waiting(std::string_view line) {
  if (!waitLine(line)) return false;
  if (!inWait_) {
    out_.write(fmt::format("Warte bis zu {} Minuten auf die Paketverwaltung, die gerade ein anderes Programm "
                           "benutzt (etwa die automatischen Updates): {}\n",
                           std::chrono::duration_cast<std::chrono::minutes>(kAptLockWait).count(),
                           base::TrimSpace(line)));
  }
  inWait_ = true;
  return true;
}

// Chunks may end anywhere, so text is kept in partial_ until its line end arrives. Only a complete
// line of another kind ends the wait; after it, a new wait is announced again.
void AptLockLog::write(std::string_view data) {
  partial_.append(data);
  size_t start = 0;
  for (size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
    const std::string_view line = std::string_view(partial_).substr(start, nl - start);
    if (!waiting(line)) {
      inWait_ = false;
      out_.write(partial_.substr(start, nl + 1 - start));
    }
    start = nl + 1;
  }
  // For "Reading\nWaiting for cache lock: x" the first line is passed on and erased, and the rest
  // is announced now but kept. When its line end arrives it is tested again and dropped, as
  // inWait_ is already set.
  partial_.erase(0, start);
  // A wait line has no line end until apt tries again a second later.
  if (!partial_.empty()) (void)waiting(partial_);
}

void AptLockLog::flush() {
  if (!partial_.empty() && !waiting(partial_)) out_.write(partial_);
  partial_.clear();
}

const std::vector<std::string>& aptEnv() {
  static const std::vector<std::string> env = {"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C"};
  return env;
}

// Works on the English output only. "nginx/stable 1.2 amd64 [upgradable from: 1.1]" splits into
// six words: the name before the slash, the new version as word 1 and "1.1]" as word 5, which
// loses its bracket. Lines with fewer words are skipped.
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
    // Searched behind the slash only, so a package with "security" in its own name is not marked.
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

// The limit applies to update and upgrade separately, so both together can take twice as long.
// timedOut is passed to the upgrade alone, because a stopped update leaves no package half
// configured.
base::Result<AptResult> aptUpgrade(Writer& log, std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(aptMu());
  if (auto r = runApt(log, {"update"}, limit); r.err) return r.err;
  bool timedOut = false;
  // Nobody can answer dpkg's questions about changed configuration files: confdef takes the
  // default action where there is one, and confold otherwise keeps the installed file.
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
