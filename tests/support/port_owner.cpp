/*
 * Decides whether a process holds a port by joining two views of /proc: the socket inodes that the
 * kernel's tables list for the port, and the socket links among the process's open descriptors. An
 * inode found in both settles it; a descriptor folder that cannot be opened gives false.
 */
#include "support/port_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testenv {
namespace {

// The socket inodes bound to port in one of /proc/net's tables: the local
// address is "<hex address>:<hex port>", the state 0A a TCP listener and 07
// an unconnected UDP socket.
void boundInodes(const std::string& table, int port, const char* state, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos || st != state) continue;
    // The port is hex: "0100007F:1F90" gives 0x1F90, which is 8080.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
  }
}

}  // namespace

bool HoldsPort(pid_t pid, int port, PortKind kind) {
  std::set<std::string> inodes;
  const char* proto = kind == PortKind::Tcp ? "tcp" : "udp";
  const char* state = kind == PortKind::Tcp ? "0A" : "07";
  boundInodes(std::string("/proc/net/") + proto, port, state, inodes);
  // A listener on an IPv6 socket that also takes IPv4 connections is listed only in this table.
  boundInodes(std::string("/proc/net/") + proto + "6", port, state, inodes);
  if (inodes.empty()) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (!dir) return false;
  bool held = false;
  while (dirent* e = ::readdir(dir)) {
    char target[64];
    const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<size_t>(n));
    // "socket:[12345]" has 14 characters; skipping 8 and taking 14 - 9 = 5 leaves "12345".
    if (link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9))) {
      held = true;
      break;
    }
  }
  ::closedir(dir);
  return held;
}

}  // namespace testenv
