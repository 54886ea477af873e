// System package updates: the check and the upgrade as jobs of their own,
// one apt job body at a time; and the one apt-get command of the agent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/apt_result.h"
#include "agent/runner.h"
#include "base/error.h"

namespace agent {

// Every apt-get run the agent starts goes through AptGet: with a
// non-interactive debconf, and waiting a while for the package manager's
// lock instead of failing at once when another apt holds it (unattended
// upgrades do so on many servers every day). While it waits, the job's log
// says so in one line.

// How long apt-get waits for the lock before it gives up.
inline constexpr std::chrono::seconds kAptLockWait{300};

struct AptGetOptions {
  bool cLocale = false;  // LC_ALL=C besides DEBIAN_FRONTEND=noninteractive
  std::optional<std::chrono::milliseconds> timeout;  // the runner's own otherwise
  bool* timedOut = nullptr;
};

// apt-get with these arguments (its operation and options), run by the
// agent's runner with the log.
base::Result<std::string> AptGet(Writer& log, const std::vector<std::string>& args, const AptGetOptions& opts = {});

// Passes apt-get's output on to a log, line by line. While apt waits for a
// lock it prints "Waiting for cache lock: …" once a second, each without a
// line end until the next one: the first of a wait becomes one German line
// at once, its repeats are left out.
class AptLockLog : public Writer {
 public:
  explicit AptLockLog(Writer& out) : out_(out) {}
  void write(std::string_view data) override;
  // The last line, when it had no line end.
  void flush();

 private:
  // Whether it is a wait line, which is then announced (once for a wait).
  bool waiting(std::string_view line);

  Writer& out_;
  std::string partial_;
  bool inWait_ = false;
};

// The extra environment of the other apt tools (apt, dpkg).
const std::vector<std::string>& aptEnv();

// The upgradable packages and the reboot flag, with the count in the log.
base::Result<AptResult> listUpgradable(Writer& log);
// The packages of `apt list --upgradable` output, in its order.
std::vector<Package> parseUpgradable(const std::string& output);

// The two job bodies; the limit bounds each apt command (the runner's 30
// minutes in the jobs).
base::Result<AptResult> aptCheck(Writer& log);
base::Result<AptResult> aptUpgrade(Writer& log, std::chrono::milliseconds limit);

void registerAptActions();

}  // namespace agent
