/*
 * Turns the command line into one call and its result into an exit status. Main prepares the
 * process, loads the environment file and compares the first argument with the built-in commands,
 * then with the table behind Commands(). Errors come back as values and are printed in one place;
 * 2 stands for wrong usage, 1 for a failed command.
 */
#include <signal.h>

#include <clocale>
#include <cstdio>

#include "agent/serve.h"
#include "base/identity.h"
#include "base/log.h"
#include "base/version_line.h"
#include "cli/cli.h"
#include "update/install.h"
#include "web/serve.h"

namespace cli {

// The table is created at the first call, so code that registers commands does not depend on the
// order in which static objects are built.
std::map<std::string, Command>& Commands() {
  static std::map<std::string, Command> table;
  return table;
}

void usage() {
  std::printf("%s\n\nBefehle:\n", base::VersionLine().c_str());
  const char* builtins[][2] = {
      {"serve", "Web-Panel starten"},
      {"agent", "Root-Agent starten"},
      {"update <datei.zip>", "Update oder Vollpaket einspielen"},
      {"inspect <datei.zip>", "Paket prüfen und anzeigen"},
      {"admin passwd <name> [pass]", "Login anlegen / Passwort setzen"},
      {"version", "Version anzeigen"},
  };
  for (const auto& line : builtins) std::printf("  %s %-29s %s\n", base::ProgramName, line[0], line[1]);
  for (const auto& [name, cmd] : Commands()) {
    std::printf("  %s %-29s %s\n", base::ProgramName, name.c_str(), cmd.Help.c_str());
  }
  std::fflush(stdout);
}

int Main(int argc, char** argv, web::Product product) {
  // Archive names need a UTF-8 character type; numbers stay locale-free.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ::signal(SIGPIPE, SIG_IGN);
  loadEnvFile();
  if (argc < 2) {
    usage();
    return 2;
  }
  const std::string cmd = argv[1];
  // With argc 2 both ends are equal and rest is empty.
  Args rest(argv + 2, argv + argc);

  base::Error err;
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    std::printf("%s\n", base::VersionLine().c_str());
    return 0;
  } else if (cmd == "admin") {
    AdminOutcome out = admin(rest);
    if (out.usage) {
      usage();
      return 2;
    }
    err = out.err;
  } else if (cmd == "agent") {
    err = agent::Serve();
  } else if (cmd == "serve") {
    err = web::Serve(std::move(product), web::ServeOptionsFromEnv());
  } else if (cmd == "update" || cmd == "inspect") {
    if (rest.size() != 1) {
      usage();
      return 2;
    }
    err = cmd == "update" ? update::Install(rest[0]) : inspect(rest[0]);
  } else if (auto it = Commands().find(cmd); it != Commands().end()) {
    // Built-in names are compared first, so a table entry named "serve" would not be reached.
    err = it->second.Run(rest);
  } else {
    usage();
    return 2;
  }
  if (err) {
    // Puts output already printed ahead of the error line when both streams share a terminal or
    // file.
    std::fflush(stdout);
    std::fprintf(stderr, "Fehler: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace cli
