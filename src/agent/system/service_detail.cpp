// The detail of one managed service: its systemd properties, the warnings of
// its journal and its configuration view.
#include <ctime>
#include <limits>
#include <optional>

#include "agent/system/query.h"
#include "agent/system/services.h"
#include "base/text.h"
#include "base/times.h"
#include "paths/paths.h"

namespace agent {
namespace {

using std::chrono::seconds;

// In bytes: 400 * 1024.
constexpr size_t kConfigCap = 409600;

ServiceDetail sampleDetail(const std::string& name) {
  const base::Time now = base::Time::Now();
  ServiceDetail d;
  d.Name = name;
  d.Description = "Testdienst " + name;
  d.Active = "active";
  d.Sub = "running";
  d.Enabled = "enabled";
  d.Since = now.Add(-std::chrono::hours(26)).RFC3339();
  d.PID = "1234";
  // 48 MiB, as 48 * 1048576 = 50331648 bytes.
  d.Memory = 48LL << 20;
  d.Restarts = "0";
  d.Unit = "/lib/systemd/system/" + name + ".service";
  d.Problems = now.Add(-std::chrono::hours(3)).Format("%Y-%m-%dT%H:%M:%S") + " " + name +
               "[1234]: [warn] Beispielwarnung aus dem Testmodus";
  d.ConfigTitle = "Konfiguration (Testmodus)";
  d.Config = "# im Testmodus wird keine echte Konfiguration gelesen\n";
  d.Test = "Konfiguration ist gültig.";
  d.TestOK = true;
  return d;
}

// The exact length matters as much as the digits: it refuses "5" for a month and bounds what
// number can be given.
bool digitsOnly(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects digits only and does no overflow check; its callers pass at most four digits, so 9999 is
// the largest result.
int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The instant at which the local clock read `naive` (seconds of a civil time
// counted as if it were UTC) under the zone abbreviation, if the local zone
// has such a moment.
std::optional<int64_t> localInstant(int64_t naive, const std::string& zone) {
  // The offsets in force a day around the time cover a change of daylight
  // saving time.
  for (int64_t probe : {naive, naive - 86400, naive + 86400}) {
    // The probe treats the local reading as UTC, so near a clock change it can land on the wrong
    // side. For 02:30 CEST on 2024-10-27 in Berlin the first probe finds 3600, which leads to CET
    // and is refused; the probe a day earlier finds 7200 and gives 00:30 UTC, which matches.
    const int64_t offset = base::LocalOffsetAt(probe);
    const time_t instant = static_cast<time_t>(naive - offset);
    struct tm tm;
    if (::localtime_r(&instant, &tm) == nullptr) continue;
    // Both offset and abbreviation must come back the same; the abbreviation tells apart the two
    // passes through the repeated hour in autumn.
    if (tm.tm_gmtoff == offset && tm.tm_zone != nullptr && zone == tm.tm_zone) return naive - offset;
  }
  return std::nullopt;
}

}  // namespace

// Reads the form "Tue 2024-03-05 14:30:00 CET" and returns an empty string for anything else,
// including the empty value of a unit that was never active.
std::string systemdTimeRFC3339(const std::string& value) {
  const auto f = base::Fields(value);
  if (f.size() != 4) return "";
  static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  bool weekday = false;
  for (const char* d : days) weekday = weekday || f[0] == d;
  const auto date = base::Split(f[1], "-");
  const auto clock = base::Split(f[2], ":");
  // The part counts are tested before the parts are indexed, and the digit checks come before
  // number is called below.
  if (!weekday || date.size() != 3 || clock.size() != 3 || !digitsOnly(date[0], 4) || !digitsOnly(date[1], 2) ||
      !digitsOnly(date[2], 2) || !digitsOnly(clock[0], 2) || !digitsOnly(clock[1], 2) || !digitsOnly(clock[2], 2)) {
    return "";
  }
  const int y = number(date[0]), mo = number(date[1]), d = number(date[2]);
  const int h = number(clock[0]), mi = number(clock[1]), s = number(clock[2]);
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return "";
  int cy, cm, cd;
  // Converting to a day count and back moves an impossible date: 2024-02-30 returns as 2024-03-01
  // and no longer matches.
  base::CivilFromDays(base::DaysFromCivil(y, mo, d), cy, cm, cd);
  if (cy != y || cm != mo || cd != d) return "";  // a day the month does not have
  const int64_t naive = base::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  const std::string& zone = f[3];
  if (zone != "UTC" && zone != "GMT") {
    if (auto instant = localInstant(naive, zone)) return base::Time::FromUnix(*instant).RFC3339();
  }
  // UTC, or an abbreviation the local zone does not use: read without offset.
  return base::Time::FromUnixUTC(naive).RFC3339();
}

// Turns the property into bytes, with 0 for anything that is not a number, such as "[not set]".
// Numbers too large for the type are clamped first and then fall under the limit at the end.
int64_t systemdMemory(const std::string& value) {
  std::string_view v = value;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return 0;
  uint64_t n = 0;
  bool overflow = false;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    // Subtracting 9 leaves room for any next digit, so the multiplication below cannot wrap. After
    // an overflow the loop goes on only to check the remaining characters.
    if (n > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  int64_t out;
  if (negative) {
    // The negation is done unsigned, so a magnitude of 2^63 reaches the smallest int64_t without
    // signed overflow.
    out = overflow || n > uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                            : static_cast<int64_t>(0 - n);
  } else {
    out = overflow || n > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                        : static_cast<int64_t>(n);
  }
  // Above 2^50 bytes (1 PiB) the value counts as unset. systemd's 18446744073709551615 for "no
  // value" is clamped to the int64_t maximum and so ends as 0.
  return out > (int64_t(1) << 50) ? 0 : out;
}

// journalctl prints this line when nothing matches; it would otherwise be shown as a problem.
std::string journalProblems(const std::string& output) {
  return output.rfind("-- No entries --", 0) == 0 ? std::string() : output;
}

// The cap applies to the text itself; the notice is added on top, so the result can be slightly
// longer.
std::string capConfig(std::string text) {
  if (text.size() <= kConfigCap) return text;
  text.resize(kConfigCap);
  return text + "\n… (gekürzt)";
}

base::Result<ServiceDetail> serviceDetail(const std::string& name) {
  if (paths::DryRun()) return sampleDetail(name);
  const std::string unit = name + ".service";
  auto shown = query(seconds(10), "systemctl",
                     {"show", unit, "-p",
                      "Description,ActiveState,SubState,UnitFileState,ActiveEnterTimestamp,MainPID,MemoryCurrent,"
                      "NRestarts,FragmentPath,LoadState"});
  if (shown.err) return base::Error("Dienst nicht lesbar: " + shown.err.text());
  auto props = splitKeyValueLines(shown.value);
  // systemctl show also succeeds for a unit that does not exist, so its success proves nothing;
  // LoadState does. A property missing from the output reads as an empty string.
  if (props["LoadState"] != "loaded") return base::Error("Dienst ist nicht installiert");
  ServiceDetail d;
  d.Name = name;
  d.Description = props["Description"];
  d.Active = props["ActiveState"];
  d.Sub = props["SubState"];
  d.Enabled = props["UnitFileState"];
  d.PID = props["MainPID"];
  d.Restarts = props["NRestarts"];
  d.Unit = props["FragmentPath"];
  d.Since = systemdTimeRFC3339(props["ActiveEnterTimestamp"]);
  d.Memory = systemdMemory(props["MemoryCurrent"]);
  // A failing journal read still shows what it printed.
  auto journal = query(seconds(10), "journalctl",
                       {"-u", unit, "-p", "warning", "-n", "60", "--no-pager", "-o", "short-iso", "--since", "-14d"});
  d.Problems = journalProblems(journal.value);
  // Comes after the load check, so no configuration command is run for a service that is not
  // installed.
  ServiceConfig c = serviceConfig(name);
  d.ConfigTitle = std::move(c.Title);
  d.Config = capConfig(std::move(c.Text));
  d.ConfigFiles = std::move(c.Files);
  d.Test = std::move(c.Test);
  d.TestOK = c.TestOK;
  return d;
}

}  // namespace agent
