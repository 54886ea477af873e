#include "hosting/hostagent/net/open_firewall.h"

#include <chrono>

#include "base/process.h"
#include "paths/paths.h"

namespace hostagent {

void openFirewall(agent::Writer& log, const std::vector<std::string>& specs) {
  if (paths::DryRun()) return;
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(30);
  opts.mergeStderr = false;
  // ufw translates its status line; only the untranslated one can be read.
  opts.extraEnv = {"LC_ALL=C"};
  const base::ProcessResult status = base::RunProcess("ufw", {"status"}, opts);
  if (!status.failure.empty() || status.output.find("Status: active") == std::string::npos) return;
  for (const auto& spec : specs) (void)agent::Run(&log, {}, "ufw", {"allow", spec});
}

}  // namespace hostagent
