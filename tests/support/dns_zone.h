// A name server of the test's own: dnsmasq on a free loopback port that
// answers the given host records and nothing else (unknown names in its
// local zones are NXDOMAIN, everything outside them is refused). For tests
// that send the panel's DNS check there instead of the public resolvers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/testenv.h"

namespace testenv {

class DnsZone {
 public:
  // hostRecords: "name,address[,address]" as dnsmasq's --host-record takes
  // them; localZones: the domains answered from those records alone ("#":
  // every name); txtRecords: "name,text[,text]" as its --txt-record takes
  // them (several texts make one record of several strings); extraArgs:
  // further dnsmasq options (--cname=…, --server=…).
  explicit DnsZone(std::vector<std::string> hostRecords, std::vector<std::string> localZones = {"test"},
                   std::vector<std::string> txtRecords = {}, std::vector<std::string> extraArgs = {});
  ~DnsZone();
  DnsZone(const DnsZone&) = delete;
  DnsZone& operator=(const DnsZone&) = delete;

  bool running() const { return pid_ > 0; }
  // "127.0.0.1:<port>"
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::string log() const;

  static bool available();

 private:
  // One try on a fresh port; false when dnsmasq ended at once.
  bool start(const std::vector<std::string>& hostRecords, const std::vector<std::string>& localZones,
             const std::vector<std::string>& txtRecords, const std::vector<std::string>& extraArgs,
             const std::string& probe);

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testenv
