// system.timezones and system.time.
#include "agent/system/time.h"

#include <re2/re2.h>
#include <unistd.h>

#include "agent/registry.h"
#include "agent/runner.h"
#include "agent/system/query.h"
#include "base/files.h"
#include "base/text.h"
#include "base/times.h"
#include "paths/paths.h"

namespace agent {
namespace {

using std::chrono::seconds;

// Anchored at both ends: letters first, then up to two slash parts.
// "America/Argentina/Buenos_Aires" passes; "../etc" and "/etc" fail, as dots and a leading slash
// are not accepted. registerTimeActions calls this once so the expression is compiled before the
// first request.
const RE2& zonePattern() {
  static const RE2 re("^[A-Za-z]+(/[A-Za-z0-9_+-]+){0,2}$|^UTC$");
  return re;
}

struct TimeRequest {
  std::string Timezone;
  std::optional<bool> NTP;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("Timezone", &TimeRequest::Timezone),
                      base::json::field("NTP", &TimeRequest::NTP)};
  }
};

base::Result<json::Raw> systemTimezones(const json::Raw&) { return Reply(timezoneList()); }

// Sets the zone before NTP and stops at the first error, so a failed NTP step leaves a newly set
// zone in place. The reply reads the state back instead of echoing the request.
base::Result<json::Raw> systemTime(const json::Raw& params) {
  TimeRequest req;
  if (base::Error e = Decode(params, req)) return e;
  if (!req.Timezone.empty()) {
    if (!RE2::FullMatch(req.Timezone, zonePattern())) return base::Error("ungültige Zeitzone");
    // The pattern checks only the form; this refuses a well-formed name without a zone file,
    // except in a dry run.
    if (!paths::DryRun() && !base::FileExists("/usr/share/zoneinfo/" + req.Timezone)) {
      return base::Error("Zeitzone unbekannt");
    }
    if (auto r = Run(nullptr, {}, "timedatectl", {"set-timezone", req.Timezone}); r.err) return r.err;
  }
  // An absent NTP leaves the setting alone; false switches it off.
  if (req.NTP) {
    if (auto r = Run(nullptr, {}, "timedatectl", {"set-ntp", *req.NTP ? "true" : "false"}); r.err) return r.err;
  }
  return Reply(timeInfo());
}

}  // namespace

TimeInfo timeInfoFromShow(const std::string& output) {
  TimeInfo t;
  t.Now = base::Time::Now().RFC3339();
  // Keys that do not appear leave their optional unset, which differs from "no".
  for (const auto& [key, value] : splitKeyValueLines(output)) {
    if (key == "Timezone") t.Timezone = value;
    if (key == "NTP") t.NTP = value == "yes";
    if (key == "NTPSynchronized") t.Synced = value == "yes";
  }
  return t;
}

TimeInfo timeInfoFromLink(const std::string& localtimePath) {
  TimeInfo t;
  t.Now = base::Time::Now().RFC3339();
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(localtimePath.c_str(), target.data(), target.size());
  // readlink adds no terminator and returns the length, or -1 on failure, which becomes an empty
  // name.
  target.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const std::string prefix = "/usr/share/zoneinfo/";
  // "/usr/share/zoneinfo/Europe/Berlin" becomes "Europe/Berlin"; a target without this prefix
  // stays whole.
  if (target.rfind(prefix, 0) == 0) target.erase(0, prefix.size());
  t.Timezone = target;
  return t;
}

TimeInfo timeInfo() {
  auto shown = query(seconds(5), "timedatectl", {"show"});
  if (shown.err) return timeInfoFromLink();
  return timeInfoFromShow(shown.value);
}

std::vector<std::string> timezoneList() {
  auto listed = query(seconds(5), "timedatectl", {"list-timezones"});
  if (listed.err) return {"Europe/Berlin", "Europe/Vienna", "Europe/Zurich", "UTC"};
  return base::Fields(listed.value);
}

void registerTimeActions() {
  (void)zonePattern();
  Register("system.timezones", systemTimezones);
  Register("system.time", systemTime);
}

}  // namespace agent
