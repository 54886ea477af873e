// The host's DNS resolvers: read from /etc/resolv.conf or, where
// systemd-resolved manages it, from resolvectl; replaced through the
// manager's own file.
#pragma once

#include <string>
#include <vector>

namespace agent {

struct Resolvers {
  std::vector<std::string> Servers;
  std::string Manager;  // "systemd-resolved" or "resolv.conf"
};

Resolvers resolvers(const std::string& resolvConf = "/etc/resolv.conf");
// The nameserver lines of a resolv.conf text.
std::vector<std::string> nameserverLines(const std::string& text);
// The addresses of `resolvectl dns` output, each once, in the order first seen.
std::vector<std::string> resolvectlServers(const std::string& output);

void registerResolverAction();

}  // namespace agent
