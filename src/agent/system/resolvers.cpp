// The DNS resolvers and system.dns.
#include "agent/system/resolvers.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agent/registry.h"
#include "agent/runner.h"
#include "agent/system/query.h"
#include "base/files.h"
#include "base/text.h"

namespace agent {
namespace {

using std::chrono::seconds;

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kResolvedDropIn = "/etc/systemd/resolved.conf.d/panel-dns.conf";

// One buffer of IPv6 size serves both attempts. inet_pton takes only a bare address, so a port, a
// prefix length or a zone such as "%eth0" is refused.
bool isIP(const std::string& s) {
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

struct DNSRequest {
  std::vector<std::string> Servers;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("Servers", &DNSRequest::Servers)}; }
};

json::Raw resolverReply() {
  Resolvers r = resolvers();
  return json::ToRaw(json::Object().set("dns", r.Servers).set("dns_managed", r.Manager));
}

base::Result<json::Raw> systemDNS(const json::Raw& params) {
  DNSRequest req;
  if (base::Error e = Decode(params, req)) return e;
  if (req.Servers.empty() || req.Servers.size() > 4) return base::Error("1 bis 4 DNS-Server angeben");
  // Every entry is checked before anything is written, because the strings go into the
  // configuration unchanged; one bad entry leaves the current setup as it was.
  for (const auto& s : req.Servers) {
    if (!isIP(s)) return base::Error(base::Quote(s) + " ist keine IP-Adresse");
  }
  if (resolvers().Manager == "systemd-resolved") {
    const std::string content = "# verwaltet vom Panel\n[Resolve]\nDNS=" + base::Join(req.Servers, " ") + "\n";
    if (base::Error e = WriteFile(kResolvedDropIn, content, 0644)) return e;
    // The drop-in takes effect only once the service has read it again. If the restart fails, the
    // error is returned and the new file stays in place.
    if (auto r = Run(nullptr, {}, "systemctl", {"restart", "systemd-resolved"}); r.err) return r.err;
  } else {
    std::string content = "# verwaltet vom Panel\n";
    for (const auto& s : req.Servers) content += "nameserver " + s + "\n";
    // The writer renames a new file over the path, so a link that does not
    // lead into systemd becomes a plain file.
    if (base::Error e = WriteFile(kResolvConf, content, 0644)) return e;
  }
  // The resolvers are read again for the reply, so it shows what is in force and not what was
  // asked for.
  return resolverReply();
}

}  // namespace

std::vector<std::string> nameserverLines(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(text, "\n")) {
    auto words = base::Fields(line);
    // Exactly two words are required, so a line with a trailing comment is not counted.
    if (words.size() == 2 && words[0] == "nameserver") out.push_back(words[1]);
  }
  return out;
}

std::vector<std::string> resolvectlServers(const std::string& output) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(output, "\n")) {
    // Only the first colon ends the label: "Link 2 (eth0): 2001:db8::1" leaves " 2001:db8::1",
    // with the colons of the address intact. Words that are no address are passed over.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    for (const auto& word : base::Fields(std::string_view(line).substr(colon + 1))) {
      if (isIP(word) && std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
    }
  }
  return out;
}

Resolvers resolvers(const std::string& resolvConf) {
  Resolvers r;
  auto content = base::ReadFile(resolvConf);
  if (!content.err) r.Servers = nameserverLines(content.value);
  r.Manager = "resolv.conf";
  struct stat st;
  // lstat looks at the link itself; stat would follow it and never report one. A plain file or a
  // missing path means the file is managed directly.
  if (::lstat(resolvConf.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return r;
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(resolvConf.c_str(), target.data(), target.size());
  // readlink adds no terminator, so the buffer is cut to the returned length; a failure leaves it
  // empty and the manager stays "resolv.conf".
  target.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (target.find("systemd") == std::string::npos) return r;
  r.Manager = "systemd-resolved";
  auto listed = query(seconds(5), "resolvectl", {"dns"});
  // If resolvectl fails or names no address, the servers read from the file are kept, though the
  // manager is already systemd-resolved.
  if (listed.err) return r;
  auto servers = resolvectlServers(listed.value);
  if (!servers.empty()) r.Servers = std::move(servers);
  return r;
}

void registerResolverAction() { Register("system.dns", systemDNS); }

}  // namespace agent
