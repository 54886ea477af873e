// system.components.
#include "agent/system/components.h"

#include <glob.h>

#include <functional>

#include <re2/re2.h>

#include "agent/registry.h"
#include "agent/system/query.h"
#include "base/files.h"
#include "paths/paths.h"

namespace agent {
namespace {

// Needs at least one dot, and takes lower-case suffixes along: "OpenSSH_9.6p1" gives "9.6p1". A
// capital letter ends the match. The outer parentheses are the group that versionIn reads.
const RE2& versionPattern() {
  static const RE2 re("(\\d+\\.\\d+(\\.\\d+)?([a-z0-9.+~-]*)?)");
  return re;
}

// Entries that leave out the last member get versionIn; only a program whose output holds a
// misleading first number needs a function of its own.
struct Probe {
  std::string name;
  std::string group;
  std::string program;
  std::vector<std::string> args;
  std::function<std::string(const std::string&)> version = versionIn;
};

std::vector<Component> sample() {
  return {{"nginx", "1.26.3", "Webserver"},  {"PHP 8.2", "8.2.28", "PHP"},   {"PHP 8.3", "8.3.19", "PHP"},
          {"MariaDB", "11.4.5", "Datenbank"}, {"OpenSSH", "9.6p1", "System"}, {"OpenSSL", "3.0.15", "System"},
          {"Certbot", "2.9.0", "SSL"},        {"Postfix", "3.8.6", "E-Mail"}};
}

std::vector<Probe> probes() {
  std::vector<Probe> out = {{"nginx", "Webserver", "nginx", {"-v"}}};
  glob_t g{};
  // Each installed PHP version gets its own entry: "/usr/bin/php8.3" has the base name "php8.3",
  // which without its first three characters gives "PHP 8.3". Without a match the list simply has
  // no PHP.
  if (::glob("/usr/bin/php[0-9].[0-9]", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      const std::string path = g.gl_pathv[i];
      out.push_back({"PHP " + base::Base(path).substr(3), "PHP", path, {"-v"}});
    }
  }
  ::globfree(&g);
  std::vector<Probe> rest = {
      {"MariaDB", "Datenbank", "mariadb", {"--version"}, mariadbVersion},
      {"OpenSSH", "System", "ssh", {"-V"}},
      {"OpenSSL", "System", "openssl", {"version"}},
      {"Certbot", "SSL", "certbot", {"--version"}},
      {"Postfix", "E-Mail", "postconf", {"-h", "mail_version"}},
      {"Dovecot", "E-Mail", "dovecot", {"--version"}},
      {"Fail2ban", "Sicherheit", "fail2ban-client", {"--version"}},
      {"Composer", "Werkzeuge", "composer", {"--version", "--no-interaction"}},
      {"Git", "Werkzeuge", "git", {"--version"}},
      {"Node.js", "Werkzeuge", "node", {"--version"}},
      {"Docker", "Werkzeuge", "docker", {"--version"}},
  };
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

base::Result<json::Raw> systemComponents(const json::Raw&) { return Reply(components()); }

}  // namespace

std::string versionIn(const std::string& output) {
  std::string match;
  if (!RE2::PartialMatch(output, versionPattern(), &match)) return "";
  return match;
}

std::string mariadbVersion(const std::string& output) {
  // "mariadb  Ver 15.1 Distrib 10.11.19-MariaDB, for …" names the client's
  // protocol first; the server's version follows "Distrib " (newer builds:
  // "mariadb from 11.4.5-MariaDB, client 15.2 …").
  for (const char* marker : {"Distrib ", "from "}) {
    const size_t at = output.find(marker);
    if (at == std::string::npos) continue;
    std::string rest = output.substr(at + std::string_view(marker).size());
    // Cut before matching, since the pattern accepts a hyphen but no capital letter:
    // "10.11.19-MariaDB" would otherwise give "10.11.19-".
    const size_t end = rest.find("-MariaDB");
    if (end != std::string::npos) rest.resize(end);
    if (std::string v = versionIn(rest); !v.empty()) return v;
  }
  // Neither marker led to a version, so the first number in the whole output has to do.
  return versionIn(output);
}

// Runs the probes one after the other and keeps their order in the reply. Each program gets its
// own 5 seconds, so several slow ones add up.
std::vector<Component> components() {
  if (paths::DryRun()) return sample();
  std::vector<Component> out;
  for (const auto& p : probes()) {
    auto r = query(std::chrono::seconds(5), p.program, p.args);
    // An error alone does not rule a program out: if it printed something, the version is still
    // looked for. Without output, or without a version in it, the program is left out of the list.
    if (r.err && r.value.empty()) continue;
    std::string version = p.version(r.value);
    if (!version.empty()) out.push_back({p.name, version, p.group});
  }
  return out;
}

// Calling versionPattern here compiles the expression at registration instead of during the first
// request.
void registerComponentsAction() {
  (void)versionPattern();
  Register("system.components", systemComponents);
}

}  // namespace agent
