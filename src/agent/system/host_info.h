// Host facts for the server information page: names, system, processor,
// addresses, resolvers, time and power state, all read, none changed.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace agent {

struct IPInfo {
  std::string Iface;
  std::string Addr;
  bool V6 = false;
  std::string Scope;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("iface", &IPInfo::Iface), json::field("addr", &IPInfo::Addr),
                      json::field("v6", &IPInfo::V6), json::field("scope", &IPInfo::Scope)};
  }
};

// Every address of every interface but the loopback ones, in the system's order.
std::vector<IPInfo> ipAddresses();
// "link-lokal", "privat" or "öffentlich" for an address without prefix;
// empty when it is none.
std::string ipScope(const std::string& address);

// A file of key=value lines, values without surrounding double quotes; a
// missing file gives an empty map.
std::map<std::string, std::string> readKV(const std::string& path);
// The first "model name" of a cpuinfo file; empty when there is none.
std::string cpuModel(const std::string& cpuinfoPath = "/proc/cpuinfo");
// Boot time from an uptime file as RFC 3339; empty when it holds nothing.
std::string bootTime(const std::string& uptimePath = "/proc/uptime");
// What systemd-detect-virt printed, in words.
std::string virtText(const std::string& output);

void registerHostInfoAction();

}  // namespace agent
