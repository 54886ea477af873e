#include "support/dns_zone.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/text.h"
#include "hosting/hostweb/dns/dns_resolver.h"

namespace testenv {
namespace {

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// A loopback port free for UDP and TCP alike (dnsmasq takes both).
int freeDNSPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool both = ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(tcp);
    ::close(udp);
    if (both) return ntohs(a.sin_port);
  }
  return 0;
}

}  // namespace

bool DnsZone::available() { return ::access(kDnsmasq, X_OK) == 0; }

DnsZone::DnsZone(std::vector<std::string> hostRecords, std::vector<std::string> localZones) {
  port_ = freeDNSPort();
  if (port_ == 0 || !available()) return;
  std::vector<std::string> args = {kDnsmasq,    "--no-daemon",       "--conf-file=/dev/null",
                                   "--pid-file", "--no-resolv",       "--no-hosts",
                                   "--no-poll",  "--bind-interfaces", "--listen-address=127.0.0.1",
                                   "--port=" + std::to_string(port_)};
  for (const auto& zone : localZones) args.push_back("--local=/" + zone + "/");
  for (const auto& rec : hostRecords) args.push_back("--host-record=" + rec);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string logPath = dir_.sub("dnsmasq.log");
  pid_ = ::fork();
  if (pid_ == 0) {
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(kDnsmasq, argv.data());
    ::_exit(127);
  }
  // Ready once it answers: with the first record, or with "no such name"
  // for a name in the first local zone ("#" is every name).
  std::string probe;
  if (!hostRecords.empty()) {
    probe = hostRecords.front().substr(0, hostRecords.front().find(','));
  } else if (!localZones.empty()) {
    probe = "kovra-probe." + (localZones.front() == "#" ? std::string("test") : localZones.front());
  }
  for (int i = 0; i < 100; ++i) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    if (probe.empty()) return;
    auto found = hostweb::resolveAddresses(probe, hostweb::Resolver{{address()}, std::chrono::milliseconds(100)});
    if (found.status != hostweb::LookupStatus::Failed) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

DnsZone::~DnsZone() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  ::waitpid(pid_, &status, 0);
}

std::string DnsZone::log() const { return ReadText(dir_.sub("dnsmasq.log")); }

}  // namespace testenv
