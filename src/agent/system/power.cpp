// system.power and the planned shutdown as systemd records it.
#include "agent/system/power.h"

#include <cerrno>
#include <cstdlib>

#include "agent/registry.h"
#include "agent/runner.h"
#include "agent/system/host_info.h"
#include "base/times.h"

namespace agent {
namespace {

struct PowerRequest {
  std::string Op;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("Op", &PowerRequest::Op)}; }
};

base::Result<json::Raw> systemPower(const json::Raw& params) {
  PowerRequest req;
  if (base::Error e = Decode(params, req)) return e;
  std::vector<std::string> args;
  if (req.Op == "reboot") {
    args = {"-r", "+1", "Neustart über das Panel"};
  } else if (req.Op == "poweroff") {
    args = {"-h", "+1", "Herunterfahren über das Panel"};
  } else if (req.Op == "cancel") {
    args = {"-c"};
  } else {
    return base::Error("unbekannte Aktion");
  }
  if (auto r = Run(nullptr, {}, "shutdown", args); r.err) return r.err;
  // The reply is read back from systemd's record after the command succeeded, so a cancel answers
  // with whatever is still planned.
  return Reply(powerState());
}

}  // namespace

PowerState powerState(const std::string& scheduledFile) {
  PowerState p;
  auto kv = readKV(scheduledFile);
  auto usec = kv.find("USEC");
  // Without USEC nothing counts as planned, and Mode and At stay unset.
  if (usec == kv.end()) return p;
  p.Scheduled = true;
  p.Mode = kv["MODE"];
  char* end = nullptr;
  // strtoll sets errno only on failure, so an old ERANGE would otherwise spoil a good value.
  errno = 0;
  long long micros = std::strtoll(usec->second.c_str(), &end, 10);
  // An unreadable number becomes 0, while Scheduled stays true.
  if (usec->second.empty() || *end != '\0' || errno == ERANGE) micros = 0;
  // USEC is in microseconds: 1700000000250000 splits into 1700000000 seconds and 250000 * 1000 =
  // 250000000 nanoseconds.
  p.At = base::Time::FromUnix(micros / 1000000, static_cast<int32_t>((micros % 1000000) * 1000)).RFC3339();
  return p;
}

void registerPowerAction() { Register("system.power", systemPower); }

}  // namespace agent
