// The firewall against the real ufw and the extra addresses against the
// real ip, on the real agent as root. The agent runs in a network namespace
// of its own (so ufw's tables and the test's interfaces are its alone) and in
// a mount namespace whose /etc is an overlay and whose /run is empty (so
// ufw's rule files and the boot files never reach the machine).
#include <unistd.h>

#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "agent/call.h"
#include "agent/jobs.h"
#include "agent/system/firewall.h"
#include "agent/system/net.h"
#include "base/process.h"
#include "base/text.h"
#include "support/agent_process.h"
#include "support/machine.h"
#include "support/stack.h"
#include "support/testenv.h"

namespace {

using namespace std::chrono_literals;

class NetFirewall : public systest::StackTest<NetFirewall> {
 protected:
  static void SetUpTestSuite() {
    stack = systest::Stack::Open(
        {.asRoot = "the agent runs in namespaces of its own", .tools = {"unshare", "nsenter", "ufw", "ip", "iptables"}},
        systest::kNoServers, {}, setUp);
  }

  static std::string setUp(systest::Stack& s) {
    for (const char* d : {"upper", "work"}) ::mkdir(s.scratch().sub(d).c_str(), 0755);
    std::vector<std::string> env = {
        "FAKE_SYSTEMCTL_ACTIVE=systemd-networkd",  // networkd serves the interfaces that have a .network file
        "FAKE_SYSTEMCTL_LOG=" + s.scratch().sub("calls.log"),
        "LANG=de_DE.UTF-8",
        "LANGUAGE=de",
    };
    const std::string privateEtc = testenv::SourceDir() + "/tests/system/support/private-etc";
    try {
      s.startAgent(env, {base::LookPath("unshare"), "--net", "--", privateEtc, s.scratch().sub("upper"),
                         s.scratch().sub("work")});
    } catch (const std::exception& e) {
      return std::string("the agent does not start in its namespaces: ") + e.what();
    }
    // ufw starts off and empty, whatever the machine's own firewall holds.
    inside(s, {"sh", "-c", "ufw --force reset >/dev/null; rm -f /etc/ufw/*.rules.20*"});
    return "";
  }

  static systest::Ran inside(const std::vector<std::string>& command) { return inside(*stack, command); }
  static systest::Ran inside(systest::Stack& s, const std::vector<std::string>& command) {
    std::vector<std::string> args = {"-t", std::to_string(s.agent().pid()), "-m", "-n"};
    args.insert(args.end(), command.begin(), command.end());
    return systest::RunTool("nsenter", args);
  }
  static base::Result<std::string> call(const std::string& action, const std::string& params = "") {
    base::json::Raw p(params), data;
    if (base::Error e = agent::CallRaw(action, params.empty() ? nullptr : &p, &data)) return e;
    return data.text;
  }
  static agent::FWStatus status() {
    auto r = call("fw.status");
    EXPECT_FALSE(r.err) << r.err.text();
    agent::FWStatus st;
    EXPECT_FALSE(base::json::Unmarshal(r.value, st)) << r.value;
    return st;
  }
  static const agent::FWRule* find(const agent::FWStatus& st, const std::string& to, const std::string& from, bool v6) {
    for (const auto& r : st.Rules) {
      if (r.To == to && r.From == from && r.V6 == v6) return &r;
    }
    return nullptr;
  }
  static base::Result<std::string> remove(const agent::FWRule& r) {
    return call("fw.delete", base::json::Marshal(base::json::Object().set("num", r.Num).set("raw", r.Raw)));
  }
  static agent::Job finished(const base::Result<std::string>& started) {
    EXPECT_FALSE(started.err) << started.err.text();
    std::map<std::string, std::string> reply;
    EXPECT_FALSE(base::json::Unmarshal(started.value, reply)) << started.value;
    agent::Job job;
    for (int i = 0; i < 3000; ++i) {
      EXPECT_FALSE(agent::Call("job.get", base::json::Object().set("id", reply["job"]), job));
      if (job.Status != "running") break;
      std::this_thread::sleep_for(20ms);
    }
    return job;
  }
  // The line numbers of the IPv6 input rules that match the words.
  static size_t ip6Line(const std::string& words) {
    auto lines = base::Split(inside({"ip6tables", "-S", "ufw6-user-input"}).output, "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      bool all = true;
      for (const auto& w : base::Fields(words)) all = all && lines[i].find(w) != std::string::npos;
      if (all) return i;
    }
    return std::string::npos;
  }
};

TEST_F(NetFirewall, RulesAddedWhileOffAreListedAndDeletable) {
  auto st = status();
  ASSERT_TRUE(st.Installed);
  ASSERT_FALSE(st.Active);
  EXPECT_EQ(st.Incoming, "deny");
  EXPECT_TRUE(st.Rules.empty());
  ASSERT_FALSE(call("fw.add", R"({"action":"allow","port":"8080","proto":"tcp","comment":"Test-Dienst"})").err);
  ASSERT_FALSE(call("fw.add", R"({"action":"deny","from":"198.51.100.66"})").err);
  st = status();
  ASSERT_EQ(st.Rules.size(), 2u) << inside({"ufw", "show", "added"}).output;
  const agent::FWRule* allow = find(st, "8080/tcp", "Anywhere", false);
  ASSERT_NE(allow, nullptr);
  EXPECT_EQ(allow->Comment, "Test-Dienst");
  ASSERT_NE(find(st, "Anywhere", "198.51.100.66", false), nullptr);
  EXPECT_EQ(st.Rules[0].Action, "DENY");  // denies in front also while off

  ASSERT_FALSE(remove(*allow).err);
  ASSERT_FALSE(remove(status().Rules[0]).err);
  EXPECT_TRUE(status().Rules.empty());
  EXPECT_EQ(inside({"sh", "-c", "LC_ALL=C ufw show added | grep -c '^ufw '"}).output, "0\n");
}

TEST_F(NetFirewall, SwitchedOnTheNeedsAreOpenAndNoDenyLocksOut) {
  auto job = finished(call("fw.enable", R"({"on":true})"));
  ASSERT_EQ(job.Status, "done") << job.Error << job.Log;
  EXPECT_NE(job.Log.find("  22/tcp (SSH)\n  8443/tcp (Tarvolo)\n  80/tcp (Websites (HTTP))\n"), std::string::npos)
      << job.Log;
  auto st = status();
  ASSERT_TRUE(st.Active);
  EXPECT_EQ(st.Incoming, "deny");  // read in the C locale although the agent runs with German settings
  const agent::FWRule* ssh = find(st, "22/tcp", "Anywhere", false);
  ASSERT_NE(ssh, nullptr);
  EXPECT_TRUE(ssh->Guard);
  EXPECT_EQ(ssh->Comment, "SSH");
  ASSERT_NE(find(st, "22/tcp", "Anywhere", true), nullptr);
  EXPECT_FALSE(find(st, "22/tcp", "Anywhere", true)->Guard);
  ASSERT_NE(find(st, "443/tcp", "Anywhere", false), nullptr);

  // No deny for everyone that covers SSH or the panel, however written.
  const size_t before = st.Rules.size();
  for (const char* port : {R"("22")", R"("0022")", R"("1:1000","proto":"tcp")", R"("8000:9000","proto":"udp")"}) {
    auto r = call("fw.add", std::string(R"({"action":"deny","port":)") + port + "}");
    EXPECT_NE(r.err.text().find("dieser Port wird für den Zugang zum Server gebraucht"), std::string::npos) << port;
  }
  EXPECT_EQ(status().Rules.size(), before);
  EXPECT_EQ(remove(*ssh).err.text(), "diese Regel hält den Zugang zum Server offen und kann nicht gelöscht werden");

  // An IPv6 deny stands before the IPv6 allow rules, where it blocks.
  ASSERT_FALSE(call("fw.add", R"({"action":"deny","from":"2001:db8::5/128"})").err);
  ASSERT_FALSE(call("fw.add", R"({"action":"deny","from":"203.0.113.7"})").err);
  st = status();
  EXPECT_EQ(st.Rules[0].From, "203.0.113.7");
  const agent::FWRule* deny6 = find(st, "Anywhere", "2001:db8::5", true);
  ASSERT_NE(deny6, nullptr);
  const agent::FWRule* ssh6 = find(st, "22/tcp", "Anywhere", true);
  ASSERT_NE(ssh6, nullptr);
  EXPECT_LT(deny6->Num, ssh6->Num);
  const size_t drop = ip6Line("-s 2001:db8::5/128 -j DROP"), accept = ip6Line("--dport 22 -j ACCEPT");
  ASSERT_NE(drop, std::string::npos) << inside({"ip6tables", "-S", "ufw6-user-input"}).output;
  EXPECT_LT(drop, accept);

  // Deleted by number while on; the IPv6 twin of SSH is not guarded.
  ASSERT_FALSE(remove(*deny6).err);
  EXPECT_EQ(find(status(), "Anywhere", "2001:db8::5", true), nullptr);
  EXPECT_EQ(ip6Line("-s 2001:db8::5/128 -j DROP"), std::string::npos);

  // Off again: the rules stay listed and can still be deleted.
  job = finished(call("fw.enable", R"({"on":false})"));
  ASSERT_EQ(job.Status, "done") << job.Error;
  st = status();
  EXPECT_FALSE(st.Active);
  const agent::FWRule* deny4 = find(st, "Anywhere", "203.0.113.7", false);
  ASSERT_NE(deny4, nullptr);
  ASSERT_NE(find(st, "22/tcp", "Anywhere", false), nullptr);
  ASSERT_FALSE(remove(*deny4).err);
  EXPECT_EQ(find(status(), "Anywhere", "203.0.113.7", false), nullptr);
  EXPECT_EQ(inside({"sh", "-c", "LC_ALL=C ufw show added | grep -c 203.0.113.7"}).output, "0\n");
}

TEST_F(NetFirewall, ExtraAddressesOnRealInterfacesAndForTheBoot) {
  ASSERT_EQ(inside({"sh", "-ec",
                    "ip link add kx0 type veth peer name kx1; ip link set kx0 up; ip link set kx1 up;"
                    "ip addr add 198.51.100.9/24 dev kx1; mkdir -p /etc/systemd/system /etc/systemd/network;"
                    "printf '[Match]\\nName=kx1\\n' > /etc/systemd/network/10-kx1.network"})
                .status,
            0);
  auto r = call("net.extra", R"({"iface":"kx0","addrs":["192.0.2.50/24","2001:DB8:7::5/64","::ffff:192.0.2.51"]})");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, R"({"addrs":["192.0.2.50/24","2001:db8:7::5/64","192.0.2.51/32"],"ok":true})");
  const std::string kx0 = inside({"ip", "-o", "addr", "show", "dev", "kx0"}).output;
  for (const char* a : {"192.0.2.50/24", "2001:db8:7::5/64", "192.0.2.51/32"}) {
    EXPECT_NE(kx0.find(a), std::string::npos) << a << "\n" << kx0;
  }
  // kx0 has no networkd file: the oneshot unit brings its addresses back.
  const std::string unit = inside({"cat", "/etc/systemd/system/kovra-extra-ips.service"}).output;
  EXPECT_NE(unit.find("ExecStart=/sbin/ip addr replace 192.0.2.50/24 dev kx0\n"
                      "ExecStart=/sbin/ip addr replace 2001:db8:7::5/64 dev kx0\n"),
            std::string::npos)
      << unit;

  // The system's own address cannot be taken over.
  EXPECT_EQ(call("net.extra", R"({"iface":"kx0","addrs":["198.51.100.9"]})").err.text(),
            "198.51.100.9 ist schon auf dem Server eingerichtet");
  EXPECT_EQ(call("net.extra", R"({"iface":"kx7","addrs":[]})").err.text(), "Schnittstelle kx7 gibt es nicht");

  // kx1 is networkd's: a drop-in keeps its address.
  ASSERT_FALSE(call("net.extra", R"({"iface":"kx1","addrs":["198.51.100.20/24"]})").err);
  EXPECT_EQ(inside({"cat", "/etc/systemd/network/10-kx1.network.d/90-kovra-ips.conf"}).output,
            "# verwaltet vom Panel – zusätzliche IP-Adressen\n[Network]\nAddress=198.51.100.20/24\n");
  EXPECT_EQ(inside({"cat", "/etc/systemd/system/kovra-extra-ips.service"}).output.find("kx1"), std::string::npos);

  struct Listed {
    std::vector<agent::NetIface> ifaces;
    bool networkd = false;
    static constexpr auto jsonFields() {
      return std::tuple{base::json::field("ifaces", &Listed::ifaces), base::json::field("networkd", &Listed::networkd)};
    }
  } listed;
  auto l = call("net.list");
  ASSERT_FALSE(l.err);
  ASSERT_FALSE(base::json::Unmarshal(l.value, listed)) << l.value;
  EXPECT_TRUE(listed.networkd);
  // By interface: their order follows the kernel's indexes, which a veth pair does not fix.
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& i : listed.ifaces) {
    for (const auto& a : i.Addrs) seen[i.Name].push_back(a.CIDR + (a.Managed ? " managed" : "") + (a.Main ? " main" : ""));
  }
  EXPECT_EQ(seen, (std::map<std::string, std::vector<std::string>>{
                      {"kx0", {"192.0.2.50/24 managed", "192.0.2.51/32 managed", "2001:db8:7::5/64 managed"}},
                      {"kx1", {"198.51.100.9/24 main", "198.51.100.20/24 managed"}}}))
      << l.value;

  // Emptied: the addresses go, and with them the unit and the drop-in.
  ASSERT_FALSE(call("net.extra", R"({"iface":"kx0","addrs":[]})").err);
  ASSERT_FALSE(call("net.extra", R"({"iface":"kx1","addrs":[]})").err);
  EXPECT_EQ(inside({"ip", "-o", "addr", "show", "dev", "kx0", "scope", "global"}).output, "");
  EXPECT_EQ(inside({"ip", "-o", "-4", "addr", "show", "dev", "kx1"}).output.find("198.51.100.20"), std::string::npos);
  EXPECT_NE(inside({"test", "-e", "/etc/systemd/system/kovra-extra-ips.service"}).status, 0);
  EXPECT_NE(inside({"test", "-e", "/etc/systemd/network/10-kx1.network.d/90-kovra-ips.conf"}).status, 0);
}

}  // namespace
