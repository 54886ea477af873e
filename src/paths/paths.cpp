/*
 * Builds the panel's paths from environment overrides and the program's name. Nothing is cached,
 * and Socket builds on Run, so PANEL_RUN moves the socket along with its directory.
 */
#include "paths/paths.h"

#include <cstdlib>

#include "base/identity.h"

namespace paths {
namespace {

std::string dirOr(const char* var, const std::string& fallback) {
  std::string v = Env(var);
  return v.empty() ? fallback : v;
}

}  // namespace

std::string Env(const char* name) {
  // getenv gives null for an unset name, and a std::string must not be built from null.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string Etc() { return dirOr("PANEL_ETC", std::string("/etc/") + base::ProgramName); }
std::string Run() { return dirOr("PANEL_RUN", std::string("/run/") + base::ProgramName); }
std::string Log() { return dirOr("PANEL_LOG", std::string("/var/log/") + base::ProgramName); }
std::string Data() { return dirOr("PANEL_DATA", std::string("/var/lib/") + base::ProgramName); }
std::string Opt() { return dirOr("PANEL_OPT", std::string("/opt/") + base::ProgramName); }
std::string WWW() { return dirOr("PANEL_WWW", "/var/www"); }

std::string Socket() { return Join(Run(), "agent.sock"); }

std::string TempDir() {
  std::string t = Env("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

bool DryRun() { return Env("PANEL_DRYRUN") == "1"; }

std::string Join(const std::string& a, const std::string& b) {
  // An empty a must not add a slash, or a relative b would become an absolute path.
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace paths
