// The command line: picks the role or command from the first argument.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "web/product.h"

namespace cli {

using Args = std::vector<std::string>;

struct Command {
  std::string Help;
  std::function<base::Error(const Args&)> Run;
};

// Filled by main before Main runs; nothing is added later.
std::map<std::string, Command>& Commands();

// The process's whole life; returns the exit status (0, 1 or 2).
int Main(int argc, char** argv, web::Product product);

// Fills the environment from panel.env in the configuration directory;
// variables already set to a non-empty value win.
void loadEnvFile();

// 16 letters and digits from 12 random bytes.
std::string randomPassword();

// `admin passwd <name> [password]`; a returned exit status of 2 means the
// usage was printed.
struct AdminOutcome {
  base::Error err;
  bool usage = false;
};
AdminOutcome admin(const Args& args);

void usage();

// `inspect <file.zip>`: prints the package; only a failed check is an error.
base::Error inspect(const std::string& path);

}  // namespace cli
