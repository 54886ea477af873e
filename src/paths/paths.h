// The panel's directories. Each comes from its environment variable when that
// is set and not empty, else from a default named after the program; the
// variables are read at each use.
#pragma once

#include <string>

namespace paths {

// The value of an environment variable, "" when unset.
std::string Env(const char* name);

std::string Etc();   // PANEL_ETC or /etc/kovra
std::string Run();   // PANEL_RUN or /run/kovra
std::string Log();   // PANEL_LOG or /var/log/kovra
std::string Data();  // PANEL_DATA or /var/lib/kovra
std::string Opt();   // PANEL_OPT or /opt/kovra
std::string WWW();   // PANEL_WWW or /var/www

std::string Socket();  // agent.sock in the run directory

// TMPDIR or /tmp: where scratch files and folders go.
std::string TempDir();

// Test mode: PANEL_DRYRUN exactly "1", read at each call.
bool DryRun();

// a + "/" + b without doubling the slash.
std::string Join(const std::string& a, const std::string& b);

}  // namespace paths
