#include "hosting/hostweb/dns/dns_check.h"

#include <algorithm>
#include <future>
#include <system_error>

#include "hosting/hostweb/dns/server_ips.h"

namespace hostweb {

DNSResult judge(const std::string& name, Addresses found, const std::set<std::string>& serverSet) {
  DNSResult r;
  r.Name = name;
  switch (found.status) {
    case LookupStatus::NoRecord:
      r.Error = "kein DNS-Eintrag vorhanden";
      return r;
    case LookupStatus::Failed:
      r.Error = "DNS-Abfrage fehlgeschlagen";
      return r;
    case LookupStatus::Found:
      break;
  }
  r.IPs = std::move(found.ips);
  std::sort(r.IPs.begin(), r.IPs.end());
  // One match is enough, even if other addresses point elsewhere. The comparison is by text, so
  // both sides must use the same canonical spelling.
  r.OK = std::any_of(r.IPs.begin(), r.IPs.end(), [&](const std::string& ip) { return serverSet.count(ip) > 0; });
  if (!r.OK && !r.IPs.empty()) r.Error = "zeigt auf einen anderen Server";
  return r;
}

DNSResult lookup(const std::string& name, const std::set<std::string>& serverSet, const Resolver& resolver) {
  return judge(name, resolveAddresses(name, resolver), serverSet);
}

DNSCheck CheckDNS(const std::string& domain, const Resolver& resolver, std::vector<std::string> serverAddresses) {
  std::sort(serverAddresses.begin(), serverAddresses.end());
  const std::set<std::string> serverSet(serverAddresses.begin(), serverAddresses.end());

  // Both names at once, so the whole check stays within one lookup's limit.
  // Without a thread to spare the names go one after the other: slower,
  // but the check still answers.
  auto lookupWWW = [&] { return lookup("www." + domain, serverSet, resolver); };
  // Declared after the set and the lambda, so if the lookup below throws, the future's destructor
  // waits for the thread while what it refers to still exists.
  std::future<DNSResult> www;
  try {
    www = std::async(std::launch::async, lookupWWW);
  } catch (const std::system_error&) {
    www = std::async(std::launch::deferred, lookupWWW);
  }
  DNSCheck check;
  check.Domain = lookup(domain, serverSet, resolver);
  check.WWW = www.get();
  check.ServerIPs = std::move(serverAddresses);
  check.OK = check.Domain.OK;
  return check;
}

DNSCheck CheckDNS(const std::string& domain) { return CheckDNS(domain, checkResolver(), serverIPs()); }

}  // namespace hostweb
