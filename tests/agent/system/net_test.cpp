// Network interfaces and extra addresses: the stored file, the lookup of
// networkd's files, applying with ip and the boot configuration (against
// stand-ins that record their calls), and net.extra's checks in test mode.
#include "agent/system/net.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "system_env.h"

namespace {

using system_test::SystemEnv;

// Gives a test its own directory tree and its own ip, networkctl and systemctl, so that
// applyExtraIPs runs in full without touching the host. The scripts append to calls(), and
// callLines() reads that log back in order, which lets a test compare the sequence of commands.
class Net : public SystemEnv {
 protected:
  // The base set-up runs before this one adds to it, and TearDown undoes the two in the reverse
  // order.
  void SetUp() override {
    SystemEnv::SetUp();
    ::setenv("PANEL_ETC", dir.sub("etc-kovra").c_str(), 1);
    roots.root = dir.sub("root");
    // mkdir makes a single level, so a parent stands in this list before its children. The three
    // network directories under etc, run and lib are the places where networkdFile looks.
    for (const char* d : {"root", "root/etc", "root/etc/systemd", "root/etc/systemd/system", "root/etc/systemd/network",
                          "root/run", "root/run/systemd", "root/run/systemd/network", "root/lib", "root/lib/systemd",
                          "root/lib/systemd/network"}) {
      ::mkdir(dir.sub(d).c_str(), 0755);
    }
    // ip, networkctl and systemctl record their calls; ip fails for an
    // address named in ip.fail; networkd runs when networkd.on exists.
    const std::string log = "echo \"$(basename $0) $*\" >> " + calls();
    // The call is logged before the failure is decided, so a failing ip shows up in the log too.
    // The -s test skips a missing or empty ip.fail, since grep with an empty pattern would match
    // any call. The closing exit 0 is needed because a chain of && that stops early would
    // otherwise leave status 1 and make a good call look failed.
    program("ip", log + "\n[ -s " + dir.sub("ip.fail") + " ] && echo \"$*\" | grep -q \"$(cat " + dir.sub("ip.fail") +
                      ")\" && { echo 'RTNETLINK answers: File exists' >&2; exit 2; }\nexit 0");
    program("networkctl", log);
    // is-active is answered before the log line, so asking for networkd's state leaves no trace in
    // callLines(). The status of the file test is passed on: 0 when networkd.on exists, 1 when it
    // does not.
    program("systemctl", "[ \"$1\" = is-active ] && { [ -e " + dir.sub("networkd.on") + " ]; exit $?; }\n" + log);
  }
  void TearDown() override {
    ::unsetenv("PANEL_ETC");
    SystemEnv::TearDown();
  }
  std::string unit() const { return roots.root + "/etc/systemd/system/kovra-extra-ips.service"; }
  // May be called at any point in a test, because the systemctl script looks for the file anew on
  // each is-active.
  void networkd(bool on) {
    if (on) {
      testenv::WriteText(dir.sub("networkd.on"), "");
    } else {
      ::unlink(dir.sub("networkd.on").c_str());
    }
  }
  // Passed to the functions under test in place of the real root directory; unit() builds its path
  // from the same value.
  agent::NetRoots roots;
};

// The exact text matters, including the missing newline at the end. The last case hands in eth1
// before eth0 and gets eth0 first, so the order of the interfaces in the file does not depend on
// the order of insertion.
TEST_F(Net, TheStoredFileIsIndentedByOneBlank) {
  EXPECT_EQ(agent::extraIPsText({}), "{}");
  EXPECT_EQ(agent::extraIPsText({{"eth0", {"192.0.2.10/32"}}}), "{\n \"eth0\": [\n  \"192.0.2.10/32\"\n ]\n}");
  EXPECT_EQ(agent::extraIPsText({{"eth1", {"2001:db8::5/64"}}, {"eth0", {"192.0.2.10/32", "192.0.2.11/32"}}}),
            "{\n \"eth0\": [\n  \"192.0.2.10/32\",\n  \"192.0.2.11/32\"\n ],\n \"eth1\": [\n  \"2001:db8::5/64\"\n ]\n}");
  // A missing file reads as empty, a broken one is refused by its name.
  auto missing = agent::loadExtraIPs();
  // At this point not even the directory named by PANEL_ETC exists, as SetUp just sets the
  // variable; that counts as no extra addresses and not as an error.
  EXPECT_FALSE(missing.err);
  EXPECT_TRUE(missing.value.empty());
  ::mkdir(dir.sub("etc-kovra").c_str(), 0755);
  testenv::WriteText(agent::extraIPsFile(), "[1,");
  EXPECT_NE(agent::loadExtraIPs().err.text().find("extra-ips.json ist beschädigt"), std::string::npos);
  // What extraIPsText writes must be read back by loadExtraIPs as an equal value.
  testenv::WriteText(agent::extraIPsFile(), agent::extraIPsText({{"eth0", {"192.0.2.10/32"}}}));
  EXPECT_EQ(agent::loadExtraIPs().value, (agent::ExtraIPs{{"eth0", {"192.0.2.10/32"}}}));
}

// The length limit is Linux's: 15 characters plus the terminating zero fill the kernel's 16 byte
// name. The 15 letter name passes and the one with 16 is refused. The loopback is refused although
// its name is well formed, and characters with a meaning in a shell or a path do not get through.
TEST_F(Net, InterfaceNames) {
  for (const char* ok : {"eth0", "ens3", "enp0s31f6.100", "wg_0-a", "abcdefghijklmno"}) EXPECT_TRUE(agent::validIface(ok)) << ok;
  for (const char* bad : {"", "lo", "abcdefghijklmnop", "eth0;", "eth 0", "../x", "ä"}) {
    EXPECT_FALSE(agent::validIface(bad)) << bad;
  }
}

// The files are laid out so that a wrong rule would pick a different one: a wildcard, a file with
// another ending, and one interface named in two directories.
TEST_F(Net, NetworkdFilesByExactName) {
  // Covers blanks before the key and around the equals sign, and a second name on the same line.
  testenv::WriteText(roots.root + "/lib/systemd/network/10-eth.network", "[Match]\n  Name = eth0 eth1\n");
  testenv::WriteText(roots.root + "/etc/systemd/network/20-wild.network", "[Match]\nName=eth*\n");
  testenv::WriteText(roots.root + "/etc/systemd/network/05-ens.network", "[Match]\nName=ens3\n");
  testenv::WriteText(roots.root + "/run/systemd/network/50-eth1.network", "[Match]\nName=eth1\n");
  testenv::WriteText(roots.root + "/etc/systemd/network/01-other.conf", "Name=eth2\n");
  // For networkd itself eth* in 20-wild.network would match eth0 as well; the lookup passes over
  // it and finds the file that spells the name out.
  EXPECT_EQ(agent::networkdFile("eth0", roots), "10-eth.network");
  EXPECT_EQ(agent::networkdFile("eth1", roots), "50-eth1.network");  // /run comes first
  EXPECT_EQ(agent::networkdFile("ens3", roots), "05-ens.network");
  EXPECT_EQ(agent::networkdFile("eth2", roots), "");
  EXPECT_EQ(agent::networkdFile("eth9", roots), "");  // eth* is not expanded
}

// Adds addresses to an empty state and then takes them away again, so both directions of the
// unit's life are covered: written and enabled, then disabled and removed.
TEST_F(Net, WithoutNetworkdTheOneshotUnitKeepsTheAddresses) {
  networkd(false);
  agent::ExtraIPs next{{"eth0", {"192.0.2.10/32", "2001:db8::5/64"}}, {"eth1", {"198.51.100.3/24"}}};
  // The first argument is the state before, the second the wanted one. The result is an error
  // value that tests false on success.
  ASSERT_FALSE(agent::applyExtraIPs({}, next, roots));
  // The wanted state is stored in the same form that loadExtraIPs reads, independent of how the
  // addresses are kept across a boot.
  EXPECT_EQ(testenv::ReadText(agent::extraIPsFile()), agent::extraIPsText(next));
  // The whole unit is compared. Inside it ip is named by its full path, whereas the apply itself
  // finds ip through PATH, which is how the recording script gets to see the calls below.
  EXPECT_EQ(testenv::ReadText(unit()),
            "[Unit]\nDescription=Zusätzliche IP-Adressen (verwaltet vom Panel)\nAfter=network-online.target\n"
            "Wants=network-online.target\n\n[Service]\nType=oneshot\nRemainAfterExit=yes\n"
            "ExecStart=/sbin/ip addr replace 192.0.2.10/32 dev eth0\n"
            "ExecStart=/sbin/ip addr replace 2001:db8::5/64 dev eth0\n"
            "ExecStart=/sbin/ip addr replace 198.51.100.3/24 dev eth1\n"
            "\n[Install]\nWantedBy=multi-user.target\n");
  // The addresses are set live first. daemon-reload comes before enable, so that systemd has read
  // the new unit by the time it is asked to enable it.
  EXPECT_EQ(callLines(), (std::vector<std::string>{"ip addr replace 192.0.2.10/32 dev eth0",
                                                   "ip addr replace 2001:db8::5/64 dev eth0",
                                                   "ip addr replace 198.51.100.3/24 dev eth1",
                                                   "systemctl daemon-reload",
                                                   "systemctl enable kovra-extra-ips.service"}));
  ::unlink(calls().c_str());
  // The log was removed just before, so it holds this call alone. An address present before and
  // absent now gets one del, and the unit is disabled ahead of the daemon-reload.
  ASSERT_FALSE(agent::applyExtraIPs(next, {}, roots));
  EXPECT_FALSE(base::FileExists(unit()));
  EXPECT_EQ(callLines(), (std::vector<std::string>{
                             "ip addr del 192.0.2.10/32 dev eth0", "ip addr del 2001:db8::5/64 dev eth0",
                             "ip addr del 198.51.100.3/24 dev eth1", "systemctl disable kovra-extra-ips.service",
                             "systemctl daemon-reload"}));
  // With nothing left the stored file is kept and holds an empty object; it is not deleted like
  // the unit.
  EXPECT_EQ(testenv::ReadText(agent::extraIPsFile()), "{}");
}

// Mixes an interface that networkd configures with one it does not, because the two are kept by
// different means at the same time: eth1 by a drop-in, eth0 by the oneshot unit.
TEST_F(Net, WithNetworkdADropInServesTheNamedInterface) {
  networkd(true);
  testenv::WriteText(roots.root + "/lib/systemd/network/10-eth1.network", "[Match]\nName=eth1\n");
  // The drop-in directory is the name of the found file plus .d. It lies under /etc even though
  // 10-eth1.network itself is in /lib, since networkd joins drop-ins by file name across its
  // directories.
  const std::string dropIn = roots.root + "/etc/systemd/network/10-eth1.network.d/90-kovra-ips.conf";
  agent::ExtraIPs next{{"eth0", {"192.0.2.10/32"}}, {"eth1", {"198.51.100.3/24", "198.51.100.4/24"}}};
  ASSERT_FALSE(agent::applyExtraIPs({}, next, roots));
  EXPECT_EQ(testenv::ReadText(dropIn),
            "# verwaltet vom Panel – zusätzliche IP-Adressen\n[Network]\nAddress=198.51.100.3/24\nAddress=198.51.100.4/24\n");
  struct stat st;
  ASSERT_EQ(::stat(dropIn.c_str(), &st), 0);
  // networkd runs under its own user, so the file has to be readable for others. The mask drops
  // the file type and keeps the permission bits along with setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // eth0 has no networkd file: the unit holds it alone.
  EXPECT_NE(testenv::ReadText(unit()).find("ExecStart=/sbin/ip addr replace 192.0.2.10/32 dev eth0\n\n"), std::string::npos);
  // An interface served by a drop-in must not be in the unit as well, or its addresses would be
  // kept in two places.
  EXPECT_EQ(testenv::ReadText(unit()).find("eth1"), std::string::npos);
  auto lines = callLines();
  // Just the presence of the call is checked here, not its place among the others.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "networkctl reconfigure eth1"), lines.end());

  // eth0 gone: no unit any more; eth1 loses one address.
  ::unlink(calls().c_str());
  agent::ExtraIPs later{{"eth1", {"198.51.100.4/24"}}};
  ASSERT_FALSE(agent::applyExtraIPs(next, later, roots));
  EXPECT_FALSE(base::FileExists(unit()));
  // The drop-in is written afresh from the wanted state, so the address that went away leaves no
  // line behind.
  EXPECT_EQ(testenv::ReadText(dropIn), "# verwaltet vom Panel – zusätzliche IP-Adressen\n[Network]\nAddress=198.51.100.4/24\n");
  lines = callLines();
  // Removals lead the log, in the order of the interfaces: eth0 loses its single address, eth1 one
  // of two.
  EXPECT_EQ(lines[0], "ip addr del 192.0.2.10/32 dev eth0");
  EXPECT_EQ(lines[1], "ip addr del 198.51.100.3/24 dev eth1");
  // Once eth1 has no extra address left, its drop-in goes too and networkd's own file stands alone
  // again.
  ASSERT_FALSE(agent::applyExtraIPs(later, {}, roots));
  EXPECT_FALSE(base::FileExists(dropIn));
}

// The first address goes through and the second fails, which shows what a half finished apply
// leaves behind.
TEST_F(Net, AFailedReplaceEndsTheApplyButTheDesiredStateStays) {
  networkd(false);
  testenv::WriteText(dir.sub("ip.fail"), "198.51.100.3");
  agent::ExtraIPs next{{"eth0", {"192.0.2.10/32", "198.51.100.3/24"}}};
  // The message puts the address and the interface in front of the runner's text, which in turn is
  // the program's name and its stderr.
  EXPECT_EQ(agent::applyExtraIPs({}, next, roots).text(), "198.51.100.3/24 auf eth0: ip: RTNETLINK answers: File exists");
  // The wanted state is on disk although ip failed, so it has to be stored before the addresses
  // are set.
  EXPECT_EQ(agent::loadExtraIPs().value, next);
  // The unit is written after the live addresses, so a failure among them means it is not reached.
  EXPECT_FALSE(base::FileExists(unit()));
}

// Test mode makes the server's own addresses predictable, which the two rows about addresses
// already set up rely on.
TEST_F(Net, ExtraAddressesAreCheckedBeforeAnythingChanges) {
  testMode(true);
  std::string many = "[";
  // Builds a JSON list of 65 valid, distinct addresses, one above the limit, so that the count is
  // the sole reason for the refusal.
  for (int i = 1; i <= 65; ++i) many += std::string(i > 1 ? "," : "") + "\"198.51.100." + std::to_string(i) + "\"";
  struct Case {
    std::string params;
    std::string error;
  } cases[] = {
      {R"({"iface":"lo","addrs":[]})", "ungültige Schnittstelle"},
      {R"({"iface":"eth0;reboot","addrs":[]})", "ungültige Schnittstelle"},
      {R"({"iface":"eth0","addrs":)" + many + "]}", "höchstens 64 zusätzliche Adressen"},
      {R"({"iface":"eth0","addrs":["192.0.2.20","nix"]})", "\"nix\" ist keine IP-Adresse"},
      {R"({"iface":"eth0","addrs":["203.0.113.10/24"]})", "203.0.113.10 ist schon auf dem Server eingerichtet"},
      {R"({"iface":"eth1","addrs":["2001:db8:1::1"]})", "2001:db8:1::1 ist schon auf dem Server eingerichtet"},
      {R"({"iface":"eth0","addrs":["127.0.0.2"]})", "127.0.0.2/32 kann nicht als Adresse verwendet werden"},
      {R"({"iface":"eth0","addrs":"192.0.2.1"})", "ungültige Parameter"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("net.extra", c.params).err.text(), c.error) << c.params;
  EXPECT_FALSE(base::FileExists(agent::extraIPsFile()));

  many = "[";
  for (int i = 1; i <= 64; ++i) many += std::string(i > 1 ? "," : "") + "\"198.51.100." + std::to_string(i) + "\"";
  // Exactly 64 addresses are still accepted, which fixes the limit from the other side.
  ASSERT_FALSE(call("net.extra", R"({"iface":"eth0","addrs":)" + many + "]}").err);
  EXPECT_EQ(agent::loadExtraIPs().value["eth0"].size(), 64u);
}

// Follows one list through storing, listing, replacing and removing, all in test mode.
TEST_F(Net, ExtraAddressesAreStoredOnceAndListedAsManaged) {
  testMode(true);
  auto r = call("net.extra", R"({"iface":"eth0","addrs":["192.0.2.20"," 192.0.2.20/32","::ffff:192.0.2.21","2001:DB8:5::1/64"]})");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.text, R"({"addrs":["192.0.2.20/32","192.0.2.21/32","2001:db8:5::1/64"],"ok":true})");
  struct stat st;
  ASSERT_EQ(::stat(agent::extraIPsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  auto listed = call("net.list");
  ASSERT_FALSE(listed.err);
  struct Reply {
    std::vector<agent::NetIface> ifaces;
    // Starts as true so that the false expected below can only come from the reply itself.
    bool networkd = true;
    // Names the JSON members that Unmarshal fills; the interfaces are read with the agent's own
    // type.
    static constexpr auto jsonFields() {
      return std::tuple{base::json::field("ifaces", &Reply::ifaces), base::json::field("networkd", &Reply::networkd)};
    }
  } reply;
  ASSERT_FALSE(base::json::Unmarshal(listed.value.text, reply)) << listed.value.text;
  EXPECT_FALSE(reply.networkd);
  ASSERT_EQ(reply.ifaces.size(), 1u);
  const auto& eth0 = reply.ifaces[0];
  EXPECT_EQ(eth0.MAC, "02:00:00:aa:bb:cc");
  // Two addresses of the server itself, marked Main, are followed by the three stored ones in
  // their stored order, which is why index 4 is the IPv6 one.
  ASSERT_EQ(eth0.Addrs.size(), 5u);
  EXPECT_TRUE(eth0.Addrs[0].Main);
  EXPECT_TRUE(eth0.Addrs[1].Main);
  EXPECT_TRUE(eth0.Addrs[1].V6);
  EXPECT_EQ(eth0.Addrs[4].CIDR, "2001:db8:5::1/64");
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_TRUE(eth0.Addrs[i].Managed) << i;
    EXPECT_FALSE(eth0.Addrs[i].Main) << i;
    EXPECT_EQ(eth0.Addrs[i].V6, i == 4) << i;
  }

  // Stored addresses may be given again; an empty list removes the entry.
  ASSERT_FALSE(call("net.extra", R"({"iface":"eth0","addrs":["192.0.2.21"]})").err);
  EXPECT_EQ(agent::loadExtraIPs().value, (agent::ExtraIPs{{"eth0", {"192.0.2.21/32"}}}));
  ASSERT_FALSE(call("net.extra", R"({"iface":"eth9","addrs":["198.51.100.9"]})").err);
  // The empty list takes eth0 out of the file altogether instead of leaving an empty array, while
  // the entry of eth9 stays untouched.
  ASSERT_FALSE(call("net.extra", R"({"iface":"eth0","addrs":[]})").err);
  EXPECT_EQ(testenv::ReadText(agent::extraIPsFile()), "{\n \"eth9\": [\n  \"198.51.100.9/32\"\n ]\n}");
}

TEST(NetIP, ScopeAndFamily) {
  struct Case {
    const char* cidr;
    bool v6;
    const char* scope;
  } cases[] = {{"192.168.1.5/24", false, "privat"}, {"203.0.113.5/32", false, "öffentlich"},
               {"fd12::1/64", true, "privat"},      {"2001:db8::1/64", true, "öffentlich"},
               {"10.0.0.1/8", false, "privat"}};
  for (const auto& c : cases) {
    auto ip = agent::netIP(c.cidr, {"10.0.0.1/8"});
    EXPECT_EQ(ip.V6, c.v6) << c.cidr;
    EXPECT_EQ(ip.Scope, c.scope) << c.cidr;
    EXPECT_EQ(ip.Managed, std::string(c.cidr) == "10.0.0.1/8") << c.cidr;
  }
}

}  // namespace
