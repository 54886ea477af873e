// The configuration view of a managed service: which command shows its
// effective configuration, which files make it up and how it is tested.
#include <glob.h>
#include <sys/stat.h>

#include "agent/system/query.h"
#include "agent/system/services.h"
#include "base/files.h"

namespace agent {
namespace {

using std::chrono::seconds;

// Applies to each command, not to the whole view: nginx runs two and may take up to 40 seconds.
constexpr auto kLimit = seconds(20);

// Matches of each pattern in sorted order; a pattern without wildcards only
// when the file exists.
std::vector<std::string> expand(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const auto& pattern : patterns) {
    if (pattern.find_first_of("*?[") == std::string::npos) {
      struct stat st;
      // lstat also accepts a dangling link, so it is listed among the files even though filesText
      // cannot read it.
      if (::lstat(pattern.c_str(), &st) == 0) out.push_back(pattern);
      continue;
    }
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
  }
  return out;
}

// A command's output, or its error's text when it failed without a word.
std::string commandText(const std::string& program, const std::vector<std::string>& args) {
  auto r = query(kLimit, program, args);
  if (r.err && r.value.empty()) return r.err.text();
  return r.value;
}

// The exit result alone decides TestOK. Output is kept in both cases, since a program may print
// notes on success; the fixed sentence fills in only for a silent success. A failure without
// output leaves Test empty.
void runTest(ServiceConfig& c, const std::string& program, const std::vector<std::string>& args) {
  auto r = query(kLimit, program, args);
  c.TestOK = !r.err;
  c.Test = r.value;
  if (c.TestOK && c.Test.empty()) c.Test = "Konfiguration ist gültig.";
}

// Each readable file as "# <path>", its content and the given ending.
std::string filesText(const std::vector<std::string>& files, const std::string& ending) {
  std::string out;
  for (const auto& f : files) {
    struct stat st;
    // stat follows links, so enabled files that are links are included, while directories and
    // pipes are skipped before an attempt to read them.
    if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto content = base::ReadFile(f);
    if (content.err) continue;
    out += "# " + f + "\n" + content.value + ending;
  }
  return out;
}

// Takes the version from between "php" and "-fpm": "php8.2-fpm" has 10 characters, so 10 - 7 = 3
// are taken from position 3, giving "8.2". The minimum of 7 keeps the prefix and suffix from
// overlapping and the unsigned subtractions from wrapping. Plain "php-fpm" matches with an empty
// version.
bool phpFPM(const std::string& name, std::string& version) {
  if (name.size() < 7 || name.compare(0, 3, "php") != 0 || name.compare(name.size() - 4, 4, "-fpm") != 0) {
    return false;
  }
  version = name.substr(3, name.size() - 7);
  return true;
}

}  // namespace

// Picks the commands and files by service name; a name without a branch returns an empty view.
// Where no branch calls runTest, as for mariadb, dovecot, fail2ban and cron, Test and TestOK keep
// their defaults. Commands run one after the other, and a failing one puts its message into the
// text without stopping the rest.
ServiceConfig serviceConfig(const std::string& name) {
  ServiceConfig c;
  std::string v;
  if (name == "nginx") {
    c.Title = "Geladene Konfiguration (nginx -T)";
    c.Text = commandText("nginx", {"-T"});
    c.Files = expand({"/etc/nginx/nginx.conf", "/etc/nginx/conf.d/*.conf", "/etc/nginx/sites-enabled/*"});
    runTest(c, "nginx", {"-t"});
  } else if (name == "mariadb" || name == "mysql") {
    c.Title = "Aktive Einstellungen (my_print_defaults mysqld)";
    c.Text = commandText("my_print_defaults", {"--mysqld"});
    c.Files = expand({"/etc/mysql/my.cnf", "/etc/mysql/mariadb.conf.d/*.cnf", "/etc/mysql/conf.d/*.cnf"});
  } else if (phpFPM(name, v)) {
    const std::string dir = "/etc/php/" + v + "/fpm";
    c.Title = "Pools von PHP " + v;
    // The text holds the pools alone, while the file list below also names the main configuration
    // and php.ini.
    c.Text = filesText(expand({dir + "/pool.d/*.conf"}), "\n\n");
    c.Files = expand({dir + "/php-fpm.conf", dir + "/php.ini", dir + "/pool.d/*.conf"});
    runTest(c, "php-fpm" + v, {"-t"});
  } else if (name == "ssh" || name == "sshd") {
    c.Title = "Effektive Einstellungen (sshd -T)";
    c.Text = commandText("sshd", {"-T"});
    c.Files = expand({"/etc/ssh/sshd_config", "/etc/ssh/sshd_config.d/*.conf"});
    runTest(c, "sshd", {"-t"});
  } else if (name == "postfix") {
    c.Title = "Geänderte Einstellungen (postconf -n)";
    c.Text = commandText("postconf", {"-n"});
    c.Files = expand({"/etc/postfix/main.cf", "/etc/postfix/master.cf"});
    runTest(c, "postfix", {"check"});
  } else if (name == "dovecot") {
    c.Title = "Einstellungen (doveconf -n)";
    c.Text = commandText("doveconf", {"-n"});
    c.Files = expand({"/etc/dovecot/dovecot.conf", "/etc/dovecot/conf.d/*.conf"});
  } else if (name == "fail2ban") {
    c.Title = "Status (fail2ban-client status)";
    c.Text = commandText("fail2ban-client", {"status"});
    c.Files = expand({"/etc/fail2ban/jail.local", "/etc/fail2ban/jail.d/*"});
  } else if (name == "cron") {
    c.Title = "Geplante Aufgaben (/etc/cron.d)";
    c.Files = expand({"/etc/crontab", "/etc/cron.d/*"});
    // The text is built from the list just filled, so the files must be expanded first.
    c.Text = filesText(c.Files, "\n");
  }
  return c;
}

}  // namespace agent
