// The line that names this build, as the version command prints it and a
// backup's manifest keeps it.
#pragma once

#include <string>

namespace base {

// "<product> <version> (Stand <level>)", without a line feed.
std::string VersionLine();

}  // namespace base
