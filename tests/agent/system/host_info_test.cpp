// Host facts: address scopes, the real interface list (in a network
// namespace of the test's own), and the readers of /etc and /proc files.
#include "agent/system/host_info.h"

#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "agent/system/time.h"
#include "base/process.h"
#include "system_env.h"

namespace {

using system_test::SystemEnv;

TEST(HostInfo, AddressScopes) {
  struct Case {
    const char* addr;
    const char* scope;
  } cases[] = {
      {"10.1.2.3", "privat"},          {"172.16.0.1", "privat"},        {"172.31.255.254", "privat"},
      {"172.32.0.1", "öffentlich"},    {"192.168.1.1", "privat"},       {"169.254.10.20", "link-lokal"},
      {"203.0.113.5", "öffentlich"},   {"fe80::1", "link-lokal"},       {"febf::1", "link-lokal"},
      {"fec0::1", "öffentlich"},       {"fd12:3456::1", "privat"},      {"fc00::1", "privat"},
      {"2001:db8::5", "öffentlich"},   {"::ffff:10.0.0.1", "privat"},   {"::ffff:169.254.1.1", "link-lokal"},
      {"abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::ipScope(c.addr), c.scope) << c.addr;
}

// Reads the addresses of the machine the test runs on, so it can only say what must not appear,
// and it passes with an empty list.
TEST(HostInfo, NoLoopbackAddressIsListed) {
  for (const auto& ip : agent::ipAddresses()) {
    EXPECT_NE(ip.Iface, "lo");
    EXPECT_NE(ip.Addr.rfind("127.", 0), 0u) << ip.Addr;
    EXPECT_NE(ip.Addr, "::1/128");
  }
}

// The interfaces of a network namespace made here: a pair of virtual
// interfaces, the first with a private, a public, a unique-local and a
// link-local address, and the loopback, which is up too.
TEST(HostInfo, InterfacesAndAddressesOfTheSystemInItsOrder) {
  // Creating a network namespace is a privileged operation, so the test is skipped, not failed,
  // for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // Only the child enters the new namespace; the test process and the tests after it stay in the
  // host's network.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    // A failed gtest check in the child would be lost to the parent, so the child sends text
    // instead: the addresses as JSON, or an error message. The message is not valid JSON, so the
    // parent fails when it parses it and prints it.
    std::string out;
    if (::unshare(CLONE_NEWNET) != 0) {
      out = "unshare failed";
    } else {
      // The addresses are added before the links go up, in the order checked later.
      for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
               {"link", "set", "lo", "up"},
               {"link", "add", "v1", "type", "veth", "peer", "name", "v0"},  // the peer is made first
               {"addr", "add", "10.1.2.3/24", "dev", "v0"},
               {"addr", "add", "203.0.113.5/28", "dev", "v0"},
               {"addr", "add", "fd00::7/64", "dev", "v0"},
               {"addr", "add", "fe80::5/64", "dev", "v0"},
               {"link", "set", "v0", "up"},
               {"link", "set", "v1", "up"}}) {
        auto r = base::RunProcess("ip", args);
        if (!r.failure.empty()) out += "ip " + base::Join(args, " ") + ": " + r.output;
      }
      if (out.empty()) out = base::json::Marshal(agent::ipAddresses());
    }
    (void)!::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[4096];
  // Reads to the end of the pipe, which comes only when each writing end is closed; that is why
  // the parent has closed its own first. Waiting for the child before reading could block both if
  // the pipe filled up.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::vector<agent::IPInfo> ips;
  ASSERT_FALSE(base::json::Unmarshal(got, ips)) << got;
  auto text = [](const agent::IPInfo& ip) {
    return ip.Iface + " " + ip.Addr + " " + (ip.V6 ? "v6 " : "v4 ") + ip.Scope;
  };
  std::vector<std::string> seen;
  for (const auto& ip : ips) seen.push_back(text(ip));
  // IPv4 in the order added; IPv6 in the kernel's own order, with the
  // link-local addresses it adds itself when a link comes up; the first
  // interface's addresses before the second's.
  ASSERT_GE(seen.size(), 4u) << got;
  EXPECT_EQ(seen[0], "v0 10.1.2.3/24 v4 privat");
  EXPECT_EQ(seen[1], "v0 203.0.113.5/28 v4 öffentlich");
  // The IPv6 addresses are looked up in a set because their order is not fixed.
  std::set<std::string> all(seen.begin(), seen.end());
  EXPECT_TRUE(all.count("v0 fd00::7/64 v6 privat")) << got;
  EXPECT_TRUE(all.count("v0 fe80::5/64 v6 link-lokal")) << got;
  // Turns true at the first v1 address; from then on a v0 address would mean that the two
  // interfaces are mixed.
  bool second = false;
  for (const auto& ip : ips) {
    EXPECT_TRUE(ip.Iface == "v0" || ip.Iface == "v1") << got;  // never the loopback
    if (ip.Iface == "v1") second = true;
    if (second) {
      EXPECT_EQ(ip.Iface, "v1") << got;
    }
  }
}

class HostFiles : public SystemEnv {};

TEST_F(HostFiles, KeyValueFilesCPUModelAndBootTime) {
  auto kv = agent::readKV(fixture("os-release.txt"));
  EXPECT_EQ(kv["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(kv["ID"], "debian-later");
  EXPECT_EQ(kv["EMPTY"], "");
  // Uses count because the [] operator would insert the key it looks for.
  EXPECT_EQ(kv.count("# a comment without an equals sign"), 0u);
  EXPECT_TRUE(agent::readKV(dir.sub("missing")).empty());

  EXPECT_EQ(agent::cpuModel(fixture("cpuinfo.txt")), "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz");
  // One line has the right key with no value, the other a key that merely begins with it; neither
  // gives a model.
  testenv::WriteText(dir.sub("cpuinfo"), "processor : 0\nmodel name:\nmodel namex : y\n");
  EXPECT_EQ(agent::cpuModel(dir.sub("cpuinfo")), "");
  testenv::WriteText(dir.sub("cpuinfo"), "Processor : ARMv7\nfeatures : half\n");
  EXPECT_EQ(agent::cpuModel(dir.sub("cpuinfo")), "");

  // 86400 + 3600 + 60 + 1 = 90061 whole seconds. The boot time is now minus this, and since the
  // clock moves on during the call, it is held between the times taken before and after.
  testenv::WriteText(dir.sub("uptime"), "90061.99 123.45\n");  // 1 day, 1 hour, 1 minute, 1.99 seconds
  const int64_t before = base::Time::Now().Unix();
  auto boot = base::Time::ParseRFC3339(agent::bootTime(dir.sub("uptime")));
  const int64_t after = base::Time::Now().Unix();
  ASSERT_FALSE(boot.err);
  EXPECT_GE(boot.value.Unix(), before - 90061);  // the fraction is dropped, not rounded
  EXPECT_LE(boot.value.Unix(), after - 90061);
  // An uptime that cannot be read gives an empty text and not a wrong time, the same as a missing
  // file.
  for (const char* bad : {"", "\n", "abc 1"}) {
    testenv::WriteText(dir.sub("uptime"), bad);
    EXPECT_EQ(agent::bootTime(dir.sub("uptime")), "") << bad;
  }
  EXPECT_EQ(agent::bootTime(dir.sub("missing")), "");

  EXPECT_EQ(agent::virtText("none"), "keine (physischer Server)");
  EXPECT_EQ(agent::virtText(""), "keine (physischer Server)");
  EXPECT_EQ(agent::virtText("kvm"), "kvm");
}

TEST_F(HostFiles, SystemInfoHasItsFourteenMembersFromTheHost) {
  usePath(true);
  program("hostname", "[ \"$1\" = -f ] && echo web1.example.org");
  program("systemd-detect-virt", "echo none; exit 1");
  auto r = call("system.info");
  ASSERT_FALSE(r.err) << r.err.text();
  std::map<std::string, base::json::Raw> m;
  ASSERT_FALSE(base::json::Unmarshal(r.value.text, m)) << r.value.text;
  std::vector<std::string> keys;
  // A std::map hands out its keys sorted, so the expected list is alphabetical and says nothing
  // about the order in the reply.
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "boot", "cores", "cpu", "dns", "dns_managed", "fqdn", "hostname",
                                            "ips", "kernel", "os", "power", "time", "virt"}));
  // The zeroed buffer and the size less one keep a final null byte even if the name is cut off.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  struct utsname u;
  ::uname(&u);
  EXPECT_EQ(m["hostname"].text, base::json::Marshal(std::string(host)));
  EXPECT_EQ(m["fqdn"].text, "\"web1.example.org\"");
  EXPECT_EQ(m["kernel"].text, base::json::Marshal(std::string(u.release)));
  EXPECT_EQ(m["arch"].text, "\"amd64\"");
  EXPECT_EQ(m["virt"].text, "\"keine (physischer Server)\"");
  EXPECT_EQ(m["os"].text, base::json::Marshal(agent::readKV("/etc/os-release")["PRETTY_NAME"]));
  EXPECT_GE(std::stoi(m["cores"].text), 1);
  EXPECT_EQ(m["power"].text.rfind("{\"scheduled\":", 0), 0u);
  // The timedatectl stand-in answers, so zone and NTP come from it.
  agent::TimeInfo time;
  // The members are optional, so a value that was not reported differs from false.
  ASSERT_FALSE(base::json::Unmarshal(m["time"].text, time));
  EXPECT_EQ(time.Timezone.value_or(""), "Etc/UTC");
  EXPECT_EQ(time.NTP, std::optional<bool>(true));
  EXPECT_EQ(time.Synced, std::optional<bool>(true));
  // Test mode reads the host just the same.
  testMode(true);
  // The host name and full name must equal those of the first call, which ran outside test mode.
  auto again = call("system.info");
  std::map<std::string, base::json::Raw> m2;
  ASSERT_FALSE(base::json::Unmarshal(again.value.text, m2));
  EXPECT_EQ(m2["hostname"], m["hostname"]);
  EXPECT_EQ(m2["fqdn"], m["fqdn"]);
}

}  // namespace
