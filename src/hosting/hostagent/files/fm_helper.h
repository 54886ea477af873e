// The hidden command-line mode `fm <op> <site root> <path> [<arg>]`: one
// file operation inside a site, run by the agent as the site's user. The
// answer goes to standard output, an error back to the command line.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace hostagent {

base::Error FMHelper(const std::vector<std::string>& args);
// The same with other descriptors for standard input and output.
base::Error FMHelperIO(const std::vector<std::string>& args, int in, int out);

}  // namespace hostagent
