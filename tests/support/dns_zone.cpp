#include "support/dns_zone.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "hosting/hostweb/dns/dns_resolver.h"
#include "support/port_owner.h"

namespace testenv {
namespace {

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// The lowest port the kernel hands out for port 0 ("any free port").
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low && low > 0 ? low : 32768;
}

bool bindable(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A loopback port free for UDP and TCP alike (dnsmasq takes both), drawn
// below the range of "any free port": the panels that tests run beside the
// zone take their ports from there, and would otherwise find one of them
// taken by a zone between asking for it and listening on it.
int freeDNSPort() {
  static std::mt19937 draw{std::random_device{}()};
  const int high = ephemeralLow();
  if (high <= 11000) return 0;
  std::uniform_int_distribution<int> port(10000, high - 1);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int p = port(draw);
    if (bindable(SOCK_DGRAM, p) && bindable(SOCK_STREAM, p)) return p;
  }
  return 0;
}

}  // namespace

bool DnsZone::available() { return ::access(kDnsmasq, X_OK) == 0; }

DnsZone::DnsZone(std::vector<std::string> hostRecords, std::vector<std::string> localZones,
                 std::vector<std::string> txtRecords, std::vector<std::string> extraArgs) {
  if (!available()) return;
  // Ready once it answers: with the first record, or with "no such name"
  // for a name in the first local zone ("#" is every name).
  std::string probe;
  if (!hostRecords.empty()) {
    probe = hostRecords.front().substr(0, hostRecords.front().find(','));
  } else if (!localZones.empty()) {
    probe = "kovra-probe." + (localZones.front() == "#" ? std::string("test") : localZones.front());
  }
  // A port taken between the look and dnsmasq's bind ends dnsmasq: another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start(hostRecords, localZones, txtRecords, extraArgs, probe)) return;
  }
}

bool DnsZone::start(const std::vector<std::string>& hostRecords, const std::vector<std::string>& localZones,
                    const std::vector<std::string>& txtRecords, const std::vector<std::string>& extraArgs,
                    const std::string& probe) {
  port_ = freeDNSPort();
  if (port_ == 0) return false;
  std::vector<std::string> args = {kDnsmasq,    "--no-daemon",       "--conf-file=/dev/null",
                                   "--pid-file", "--no-resolv",       "--no-hosts",
                                   "--no-poll",  "--bind-interfaces", "--listen-address=127.0.0.1",
                                   "--port=" + std::to_string(port_)};
  for (const auto& zone : localZones) args.push_back("--local=/" + zone + "/");
  for (const auto& rec : hostRecords) args.push_back("--host-record=" + rec);
  for (const auto& rec : txtRecords) args.push_back("--txt-record=" + rec);
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string logPath = dir_.sub("dnsmasq.log");
  pid_ = ::fork();
  if (pid_ == 0) {
    IntoTestChild(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ::execv(kDnsmasq, argv.data());
    ::_exit(127);
  }
  // Ready once dnsmasq itself holds the port (a zone of a suite beside this
  // one may answer there until it binds) and answers the probe.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (HoldsPort(pid_, port_, PortKind::Udp) &&
        (probe.empty() || hostweb::resolveAddresses(probe, hostweb::Resolver{{address()}, std::chrono::milliseconds(100)})
                                  .status != hostweb::LookupStatus::Failed)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;  // running, if slow to answer; the test's own lookups tell
}

DnsZone::~DnsZone() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  ::waitpid(pid_, &status, 0);
}

std::string DnsZone::log() const { return ReadText(dir_.sub("dnsmasq.log")); }

}  // namespace testenv
