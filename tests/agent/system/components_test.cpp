// The component probes: their rules on stand-in programs, and the real
// programs of this machine against what dpkg says is installed.
#include "agent/system/components.h"

#include <glob.h>

#include "base/process.h"
#include "system_env.h"

namespace {

using system_test::SystemEnv;

class Components : public SystemEnv {
 protected:
  std::vector<agent::Component> probe() {
    auto r = call("system.components");
    EXPECT_FALSE(r.err);
    std::vector<agent::Component> out;
    EXPECT_FALSE(base::json::Unmarshal(r.value.text, out)) << r.value.text;
    return out;
  }
  static std::vector<std::string> phpOnThisMachine() {
    std::vector<std::string> out;
    glob_t g{};
    if (::glob("/usr/bin/php[0-9].[0-9]", 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back("PHP " + std::string(g.gl_pathv[i]).substr(12));
    }
    ::globfree(&g);
    return out;
  }
};

TEST(ComponentVersions, ThePatternAndTheMariaDBServer) {
  struct Case {
    const char* output;
    const char* want;
  } cases[] = {
      {"nginx version: nginx/1.22.1", "1.22.1"},
      {"v20.11.1", "20.11.1"},
      {"OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024", "9.2p1"},
      {"OpenSSL 3.0.15 3 Sep 2024 (Library: OpenSSL 3.0.15 3 Sep 2024)", "3.0.15"},
      {"Docker version 28.2.2, build e6534b4", "28.2.2"},
      {"2.3.19.1 (9b53102964)", "2.3.19.1"},
      {"Composer version 2.5.5 2023-03-21 11:50:05", "2.5.5"},
      {"PHP 8.3.19 (cli) (built: Mar 13 2025)", "8.3.19"},
      {"1.26.3~rc1+dfsg-2", "1.26.3~rc1+dfsg-2"},
      {"version 7", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::versionIn(c.output), c.want) << c.output;
  // The client's protocol version comes first; the server's follows "Distrib " or "from ".
  EXPECT_EQ(agent::mariadbVersion("mariadb  Ver 15.1 Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64) using  "
                                  "EditLine wrapper"),
            "10.11.19");
  EXPECT_EQ(agent::mariadbVersion("mariadb from 11.4.5-MariaDB, client 15.2 for debian-linux-gnu (x86_64) using  "
                                  "EditLine wrapper"),
            "11.4.5");
  EXPECT_EQ(agent::mariadbVersion("mysql  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)"), "8.0.36");
}

TEST_F(Components, ProbeRulesOnStandIns) {
  isolatedPath();
  program("nginx", "echo 'nginx version: nginx/1.26.3' >&2");  // on the error stream
  program("mariadb",
          "echo 'mariadb  Ver 15.1 Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64) using  EditLine wrapper'");
  program("ssh", "echo 'OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024' >&2");
  program("certbot", "echo 'certbot 2.1.0'; exit 2");  // failing, but with a version: listed
  program("postconf", "[ \"$1 $2\" = '-h mail_version' ] && echo 3.7.11");
  program("dovecot", "echo 'Fatal: Invalid configuration' >&2; exit 89");  // no version: left out
  program("composer", "[ \"$2\" = --no-interaction ] && echo 'Composer version 2.5.5 2023-03-21 11:50:05'");
  program("node", "echo v20.11.1");
  program("docker", "exec /bin/sleep 30");  // hangs past its 5 seconds
  std::vector<agent::Component> want = {
      {"nginx", "1.26.3", "Webserver"},
  };
  for (const auto& php : phpOnThisMachine()) {
    // The PHP probes run the files under /usr/bin by full path, so this
    // machine's real PHP versions are found whatever the search path.
    auto r = base::RunProcess("/usr/bin/php" + php.substr(4), {"-v"});
    want.push_back({php, agent::versionIn(r.output), "PHP"});
  }
  for (const agent::Component& c : std::vector<agent::Component>{{"MariaDB", "10.11.19", "Datenbank"},
                                                                  {"OpenSSH", "9.2p1", "System"},
                                                                  {"Certbot", "2.1.0", "SSL"},
                                                                  {"Postfix", "3.7.11", "E-Mail"},
                                                                  {"Composer", "2.5.5", "Werkzeuge"},
                                                                  {"Node.js", "20.11.1", "Werkzeuge"}}) {
    want.push_back(c);
  }
  EXPECT_EQ(base::json::Marshal(probe()), base::json::Marshal(want));
}

TEST_F(Components, TestModeAnswersTheFixedList) {
  testMode(true);
  program("nginx", "echo \"nginx $*\" >>\"$FAKE_SYSTEMCTL_LOG\"");
  EXPECT_EQ(call("system.components").value.text,
            R"([{"name":"nginx","version":"1.26.3","group":"Webserver"},{"name":"PHP 8.2","version":"8.2.28","group":"PHP"},)"
            R"({"name":"PHP 8.3","version":"8.3.19","group":"PHP"},{"name":"MariaDB","version":"11.4.5","group":"Datenbank"},)"
            R"({"name":"OpenSSH","version":"9.6p1","group":"System"},{"name":"OpenSSL","version":"3.0.15","group":"System"},)"
            R"({"name":"Certbot","version":"2.9.0","group":"SSL"},{"name":"Postfix","version":"3.8.6","group":"E-Mail"}])");
  EXPECT_TRUE(callLines().empty());
}

// The upstream part of an installed Debian package's version ("1:2.3-4" gives "2.3").
std::string debianUpstream(const std::string& package) {
  auto r = base::RunProcess("dpkg-query", {"-W", "-f=${Version}", package});
  if (!r.failure.empty()) return "";
  std::string v = r.output;
  if (size_t colon = v.find(':'); colon != std::string::npos) v.erase(0, colon + 1);
  return v.substr(0, v.rfind('-'));
}

TEST_F(Components, RealProgramsOfThisMachine) {
  auto found = probe();
  auto version = [&](const std::string& name) -> std::string {
    for (const auto& c : found) {
      if (c.Name == name) return c.Version;
    }
    return "";
  };
  // The packages the test suites install.
  EXPECT_EQ(version("nginx"), debianUpstream("nginx-common").empty() ? debianUpstream("nginx") : debianUpstream("nginx-common"));
  EXPECT_EQ(version("OpenSSL"), debianUpstream("openssl"));
  // certbot is a Python program whose start can take longer than a probe's
  // five seconds on a busy machine; when it answered, its version is right.
  if (!version("Certbot").empty()) {
    EXPECT_EQ(version("Certbot"), debianUpstream("certbot"));
  }
  EXPECT_EQ(version("PHP 8.2"), debianUpstream("php8.2-cli").substr(0, debianUpstream("php8.2-cli").find('~')));
  if (!debianUpstream("openssh-client").empty()) {
    // Debian's own suffix ("9.2p1-2+deb12u3") is its packaging.
    EXPECT_EQ(version("OpenSSH"), debianUpstream("openssh-client"));
  }
  auto node = base::RunProcess("node", {"--version"});
  if (node.failure.empty()) {
    EXPECT_EQ("v" + version("Node.js"), std::string(base::TrimSpace(node.output)));
  }
  // In probe order.
  const std::vector<std::string> order = {"nginx", "PHP", "MariaDB", "OpenSSH", "OpenSSL", "Certbot", "Postfix",
                                          "Dovecot", "Fail2ban", "Composer", "Git", "Node.js", "Docker"};
  size_t last = 0;
  for (const auto& c : found) {
    const std::string key = c.Group == "PHP" ? "PHP" : c.Name;
    size_t at = std::find(order.begin(), order.end(), key) - order.begin();
    ASSERT_LT(at, order.size()) << c.Name;
    EXPECT_GE(at, last) << c.Name;
    last = at;
  }
}

}  // namespace
