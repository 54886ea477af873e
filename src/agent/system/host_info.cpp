// system.info: host facts from the kernel, /proc, /etc and two small probes.
#include "agent/system/host_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "agent/registry.h"
#include "agent/system/power.h"
#include "agent/system/query.h"
#include "agent/system/resolvers.h"
#include "agent/system/time.h"
#include "base/files.h"
#include "base/text.h"
#include "base/times.h"

namespace agent {
namespace {

using std::chrono::seconds;

#if defined(__x86_64__)
// Fixed when the program is built: a 32-bit x86 build reports 386 even on a 64-bit kernel.
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

// Taken once at program start, like the rest of the process's view of itself.
int usableCores() {
  // Counts the processors this process may run on, which can be fewer than the machine has. If the
  // affinity call fails, the number of online processors is used, and at least 1.
  static const int cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
  }();
  return cores;
}

// The answer of system.info. A fact that could not be found out stays empty instead of failing the
// whole request.
struct SystemInfo {
  std::string Hostname;
  std::string FQDN;
  std::string OS;
  std::string Kernel;
  std::string Arch;
  std::string CPU;
  int Cores = 0;
  std::string Virt;
  std::string Boot;
  std::vector<IPInfo> IPs;
  std::vector<std::string> DNS;
  std::string DNSManaged;
  TimeInfo Time;
  PowerState Power;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using S = SystemInfo;
    return std::tuple{json::field("hostname", &S::Hostname), json::field("fqdn", &S::FQDN),
                      json::field("os", &S::OS),             json::field("kernel", &S::Kernel),
                      json::field("arch", &S::Arch),         json::field("cpu", &S::CPU),
                      json::field("cores", &S::Cores),       json::field("virt", &S::Virt),
                      json::field("boot", &S::Boot),         json::field("ips", &S::IPs),
                      json::field("dns", &S::DNS),           json::field("dns_managed", &S::DNSManaged),
                      json::field("time", &S::Time),         json::field("power", &S::Power)};
  }
};

int prefixLength(const struct sockaddr* mask) {
  if (mask == nullptr) return -1;
  const unsigned char* bytes;
  size_t n;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

// Tests for ::ffff:0:0/96, the range that carries IPv4 addresses in IPv6 form.
bool v4Mapped(const in6_addr& a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, prefix, 12) == 0;
}

std::string scopeOf4(uint32_t a) {
  if ((a >> 16) == 0xa9fe) return "link-lokal";  // 169.254.0.0/16
  if ((a >> 24) == 10 || (a >> 20) == 0xac1 || (a >> 16) == 0xc0a8) return "privat";
  return "öffentlich";
}

std::string scopeOf6(const in6_addr& a) {
  if (v4Mapped(a)) {
    uint32_t v4 = (uint32_t(a.s6_addr[12]) << 24) | (uint32_t(a.s6_addr[13]) << 16) |
                  (uint32_t(a.s6_addr[14]) << 8) | a.s6_addr[15];
    return scopeOf4(v4);
  }
  // The mask keeps the top two bits of the second byte, so fe80 through febf match.
  if (a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80) return "link-lokal";  // fe80::/10
  if ((a.s6_addr[0] & 0xfe) == 0xfc) return "privat";                             // fc00::/7
  return "öffentlich";
}

// Each probe stands on its own and none ends the action early. The outside commands started here
// get three seconds each, so a hanging one delays the page but does not block it.
base::Result<json::Raw> systemInfo(const json::Raw&) {
  SystemInfo info;
  char host[256] = {0};
  // The last byte of the zeroed buffer is held back, so the name ends in a zero even if it was cut
  // off.
  if (::gethostname(host, sizeof host - 1) == 0) info.Hostname = host;
  info.FQDN = query(seconds(3), "hostname", {"-f"}).value;
  info.OS = readKV("/etc/os-release")["PRETTY_NAME"];
  struct utsname u;
  if (::uname(&u) == 0) info.Kernel = u.release;
  info.Arch = kArch;
  info.CPU = cpuModel();
  info.Cores = usableCores();
  info.Virt = virtText(query(seconds(3), "systemd-detect-virt", {}).value);
  info.Boot = bootTime();
  info.IPs = ipAddresses();
  Resolvers r = resolvers();
  info.DNS = std::move(r.Servers);
  info.DNSManaged = std::move(r.Manager);
  info.Time = timeInfo();
  info.Power = powerState();
  return Reply(info);
}

}  // namespace

std::string ipScope(const std::string& address) {
  in_addr a4;
  in6_addr a6;
  if (::inet_pton(AF_INET, address.c_str(), &a4) == 1) return scopeOf4(ntohl(a4.s_addr));
  if (::inet_pton(AF_INET6, address.c_str(), &a6) == 1) return scopeOf6(a6);
  return "";
}

std::vector<IPInfo> ipAddresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // Interfaces in the order the system lists them (their link entries come
  // first), each with its addresses in the order reported.
  std::vector<std::string> order;
  // The map alone would sort interfaces by name; order keeps the sequence in which they were first
  // seen.
  std::map<std::string, std::vector<IPInfo>> byIface;
  auto note = [&](const std::string& name) {
    if (byIface.find(name) == byIface.end()) {
      order.push_back(name);
      byIface[name];
    }
  };
  for (auto* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    const std::string name = ifa->ifa_name;
    // Noted before the address is looked at, so an entry without an IP address already fixes the
    // interface's place. One that never gets an address adds nothing to the result.
    note(name);
    // getifaddrs reports interfaces without an address with a null pointer here.
    if (ifa->ifa_addr == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const int bits = prefixLength(ifa->ifa_netmask);
    if (bits < 0) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    IPInfo ip;
    ip.Iface = name;
    if (family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
      if (::inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) continue;
      ip.Scope = scopeOf4(ntohl(a.s_addr));
    } else {
      const auto& a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (::inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) continue;
      // A mapped address is listed as IPv4, in line with its scope.
      ip.V6 = !v4Mapped(a);
      ip.Scope = scopeOf6(a);
    }
    ip.Addr = std::string(text) + "/" + std::to_string(bits);
    byIface[name].push_back(std::move(ip));
  }
  ::freeifaddrs(list);
  std::vector<IPInfo> out;
  for (const auto& name : order) {
    for (auto& ip : byIface[name]) out.push_back(std::move(ip));
  }
  return out;
}

// When a key appears twice, the later line wins.
std::map<std::string, std::string> readKV(const std::string& path) {
  std::map<std::string, std::string> out;
  auto content = base::ReadFile(path);
  if (content.err) return out;
  for (auto& [key, value] : splitKeyValueLines(content.value)) out[key] = std::string(base::Trim(value, "\""));
  return out;
}

// The key is compared whole after trimming, so the separate "model" line does not match. All
// processors repeat the entry; the first one is enough.
std::string cpuModel(const std::string& cpuinfoPath) {
  auto content = base::ReadFile(cpuinfoPath);
  if (content.err) return "";
  for (const auto& line : base::Split(content.value, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (base::TrimSpace(std::string_view(line).substr(0, colon)) == "model name") {
      return std::string(base::TrimSpace(std::string_view(line).substr(colon + 1)));
    }
  }
  return "";
}

// Subtracts the uptime from the current time: "3600.25 7000.10" gives 3600, so one hour ago. With
// the fraction dropped, two calls can differ by a second.
std::string bootTime(const std::string& uptimePath) {
  auto content = base::ReadFile(uptimePath);
  if (content.err) return "";
  auto fields = base::Fields(content.value);
  if (fields.empty()) return "";
  // Whole seconds only: the fraction is dropped.
  const std::string whole = fields[0].substr(0, fields[0].find('.'));
  // strtoll would turn text without digits into 0 and so report the present moment as boot time.
  if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos) return "";
  const int64_t up = std::strtoll(whole.c_str(), nullptr, 10);
  return base::Time::Now().Add(-std::chrono::seconds(up)).RFC3339();
}

// Empty output is treated like "none".
std::string virtText(const std::string& output) {
  if (output.empty() || output == "none") return "keine (physischer Server)";
  return output;
}

// The call fills the static value in usableCores now, so a later change of the process's affinity
// does not alter the reported count.
void registerHostInfoAction() {
  (void)usableCores();
  Register("system.info", systemInfo);
}

}  // namespace agent
