// The resolver list from resolv.conf or resolvectl, and system.dns's checks.
#include "agent/system/resolvers.h"

#include <unistd.h>

#include "system_env.h"

namespace {

using system_test::SystemEnv;

class Resolvers : public SystemEnv {
 protected:
  void SetUp() override {
    SystemEnv::SetUp();
    usePath(true);
  }
};

// A fixture with nameserver lines of several shapes is reduced to the three addresses in their
// order in the file.
TEST_F(Resolvers, NameserverLinesOfTwoWordsOnly) {
  EXPECT_EQ(agent::nameserverLines(testenv::ReadText(fixture("resolv.conf.txt"))),
            (std::vector<std::string>{"192.0.2.53", "2001:db8::53", "203.0.113.9"}));
}

TEST_F(Resolvers, ResolvectlAddressesOnceInTheOrderFirstSeen) {
  EXPECT_EQ(agent::resolvectlServers(testenv::ReadText(fixture("resolvectl-dns.txt"))),
            (std::vector<std::string>{"1.1.1.1", "2606:4700:4700::1111", "192.168.1.1"}));
  // Headings without an address, as resolvectl prints them for links that have no server, give an
  // empty list.
  EXPECT_TRUE(agent::resolvectlServers("Global:\nLink 2 (eth0):\n").empty());
}

// One path is turned into a plain file, nothing, and two kinds of link. Being a link is not
// enough: the manager is systemd-resolved only for the link that leads into a directory named
// systemd.
TEST_F(Resolvers, ManagerByTheFileOrTheLinkIntoSystemd) {
  const std::string conf = dir.sub("resolv.conf");
  testenv::WriteText(dir.sub("stub-resolv.conf"), "nameserver 127.0.0.53\n");
  ::mkdir(dir.sub("systemd").c_str(), 0755);
  testenv::WriteText(dir.sub("systemd/stub-resolv.conf"), "nameserver 127.0.0.53\n");
  testenv::WriteText(dir.sub("state/resolvectl-dns"), testenv::ReadText(fixture("resolvectl-dns.txt")));
  // make brings conf into the state of the case. The negation before the void cast is there
  // because GCC warns about an ignored symlink result even when it is cast to void alone.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::vector<std::string> servers;
    std::string manager;
  } cases[] = {
      {"plain file", [&] { testenv::WriteText(conf, testenv::ReadText(fixture("resolv.conf.txt"))); },
       {"192.0.2.53", "2001:db8::53", "203.0.113.9"}, "resolv.conf"},
      {"missing", [] {}, {}, "resolv.conf"},
      {"link elsewhere", [&] { (void)!::symlink(dir.sub("stub-resolv.conf").c_str(), conf.c_str()); }, {"127.0.0.53"},
       "resolv.conf"},
      {"link into systemd", [&] { (void)!::symlink(dir.sub("systemd/stub-resolv.conf").c_str(), conf.c_str()); },
       {"1.1.1.1", "2606:4700:4700::1111", "192.168.1.1"}, "systemd-resolved"},
  };
  // conf is removed before each case, since symlink fails on an existing name and a write would
  // otherwise go through a link into its target.
  for (const auto& c : cases) {
    ::unlink(conf.c_str());
    c.make();
    auto r = agent::resolvers(conf);
    EXPECT_EQ(r.Servers, c.servers) << c.name;
    EXPECT_EQ(r.Manager, c.manager) << c.name;
  }
  // resolvectl without an address, or failing: the file's own servers.
  testenv::WriteText(dir.sub("state/resolvectl-dns"), "Global:\n");
  // conf is still the link of the last case, so the servers come from the file in the systemd
  // directory.
  EXPECT_EQ(agent::resolvers(conf).Servers, std::vector<std::string>{"127.0.0.53"});
  program("resolvectl", "echo 'Failed to get global data: Unit dbus-org.freedesktop.resolve1.service not found.' >&2; exit 1");
  auto r = agent::resolvers(conf);
  EXPECT_EQ(r.Servers, std::vector<std::string>{"127.0.0.53"});
  // The fallback concerns the addresses alone; who manages the file is still decided by the link.
  EXPECT_EQ(r.Manager, "systemd-resolved");
}

// The count is checked as well as each address, and a bad one is quoted with control characters
// escaped: the byte 1 appears as \x01. Unlike the extra addresses of an interface, a server may
// not carry a prefix, not even /32.
TEST_F(Resolvers, ServersAreCheckedBeforeAnythingIsWritten) {
  testMode(true);
  struct Case {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({"servers":[]})", "1 bis 4 DNS-Server angeben"},
      {R"({})", "1 bis 4 DNS-Server angeben"},
      {R"({"servers":["1.1.1.1","1.0.0.1","8.8.8.8","8.8.4.4","9.9.9.9"]})", "1 bis 4 DNS-Server angeben"},
      {R"({"servers":["9.9.9.9","abc"]})", "\"abc\" ist keine IP-Adresse"},
      {R"({"servers":["9.9.9.9","a\u0001b\""]})", "\"a\\x01b\\\"\" ist keine IP-Adresse"},
      {R"({"servers":["1.1.1.1/32"]})", "\"1.1.1.1/32\" ist keine IP-Adresse"},
      {R"({"servers":["01.1.1.1"]})", "\"01.1.1.1\" ist keine IP-Adresse"},
      {R"({"servers":"1.1.1.1"})", "ungültige Parameter"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("system.dns", c.params).err.text(), c.error) << c.params;
  // Four servers are the most that is accepted, and a mapped IPv4 address is among them.
  auto ok = call("system.dns", R"({"servers":["1.1.1.1","2606:4700:4700::1111","::ffff:192.0.2.1","9.9.9.9"]})");
  ASSERT_FALSE(ok.err) << ok.err.text();
  // Test mode writes nothing and answers the host's own state.
  const auto host = agent::resolvers();
  // The expected reply is built from the state read just now, so the test holds on any host. dns
  // comes before dns_managed.
  EXPECT_EQ(ok.value.text, base::json::Marshal(base::json::Object().set("dns", host.Servers).set("dns_managed", host.Manager)));
}

}  // namespace
