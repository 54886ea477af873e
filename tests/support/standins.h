// Stand-ins on loopback for every outside address the panel knows (see
// paths/outside.h): the environment every harness starts the panel with, so
// that no test reaches another machine, also when it runs outside the
// loopback-only network namespace of scripts/test.
#pragma once

#include <string>
#include <vector>

namespace testenv {

// The address the panel takes for its own (PANEL_PUBLIC_IPS), from the
// documentation range 203.0.113.0/24.
inline constexpr const char* kServerIP = "203.0.113.10";

// PANEL_PUBLIC_IPS, and every outside address pointed at a loopback port on
// which nothing listens, so that a request is refused at once. A harness that
// runs a real stand-in (a name server with the test's zone) replaces its
// entry.
std::vector<std::string> StandInEnv();

// Sets each "NAME=value" of entries in env, replacing an entry of the same
// name.
void SetEntries(std::vector<std::string>& env, const std::vector<std::string>& entries);

// Whether env has an entry for name.
bool HasEntry(const std::vector<std::string>& env, const std::string& name);

}  // namespace testenv
