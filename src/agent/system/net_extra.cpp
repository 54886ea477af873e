// net.extra: the stored list of extra addresses, applied at once with ip and
// made permanent for the boot.
#include <dirent.h>
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "agent/registry.h"
#include "agent/runner.h"
#include "agent/state_file.h"
#include "agent/system/net.h"
#include "agent/system/net_addr.h"
#include "base/files.h"
#include "base/text.h"
#include "paths/paths.h"

namespace agent {
namespace {

// Applies to one interface per request. The error text in netExtra spells the number out and must
// change with it.
constexpr size_t kMaxExtra = 64;
// Used both as file name and in the systemctl calls, so the two always mean the same unit.
const char* const kUnit = "kovra-extra-ips.service";

// Held from reading extra-ips.json to the end of applying.
std::mutex extraMu;

// Addrs is the complete wanted list for the interface, not an addition to it; an empty one removes
// all its extra addresses.
struct ExtraRequest {
  std::string Iface;
  std::vector<std::string> Addrs;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("Iface", &ExtraRequest::Iface), json::field("Addrs", &ExtraRequest::Addrs)};
  }
};

// Without a slash, find gives npos and the whole text is returned.
std::string bare(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

std::string unitFile(const NetRoots& roots) { return roots.root + "/etc/systemd/system/" + kUnit; }

// The exit status is the answer; a systemctl that cannot be run also counts as not active.
bool networkdActive() { return !Run(nullptr, {}, "systemctl", {"is-active", "--quiet", "systemd-networkd"}).err; }

std::vector<std::string> networkFiles(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // ".network" has 8 characters, so a file with nothing before the ending is left out.
    if (name.size() > 8 && name.ends_with(".network")) out.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the first match in networkdFile repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<json::Raw> netExtra(const json::Raw& params) {
  ExtraRequest req;
  if (base::Error e = Decode(params, req)) return e;
  if (!validIface(req.Iface)) return base::Error("ungültige Schnittstelle");
  // Test mode accepts interface names this machine does not have.
  if (!paths::DryRun() && ::if_nametoindex(req.Iface.c_str()) == 0) {
    return base::Error("Schnittstelle " + req.Iface + " gibt es nicht");
  }
  if (req.Addrs.size() > kMaxExtra) return base::Error("höchstens 64 zusätzliche Adressen");

  // Covers reading, comparing and applying. Otherwise two requests could start from the same old
  // list, and the later write would drop the change of the earlier one.
  std::lock_guard lock(extraMu);
  auto loaded = loadExtraIPs();
  if (loaded.err) return loaded.err;
  const ExtraIPs& oldState = loaded.value;
  const auto it = oldState.find(req.Iface);
  const std::vector<std::string> stored = it == oldState.end() ? std::vector<std::string>{} : it->second;
  auto ifaces = netList();
  if (ifaces.err) return ifaces.err;
  // Collected over all interfaces and without prefix, so an address the system already has is
  // recognised under another prefix length or on another interface.
  std::set<std::string> systemOwn;
  for (const auto& ifc : ifaces.value) {
    for (const auto& a : ifc.Addrs) {
      if (!a.Managed) systemOwn.insert(bare(a.CIDR));
    }
  }
  std::vector<std::string> list;
  for (const auto& given : req.Addrs) {
    auto norm = NormalizeCIDR(given);
    if (norm.err) return norm.err;
    const std::string b = bare(norm.value);
    // An entry already stored for this interface stays allowed even when it is listed as the
    // system's own, so a saved list can be sent again.
    if (systemOwn.count(b) && std::find(stored.begin(), stored.end(), norm.value) == stored.end()) {
      return base::Error(b + " ist schon auf dem Server eingerichtet");
    }
    if (std::find(list.begin(), list.end(), norm.value) == list.end()) list.push_back(norm.value);
  }
  ExtraIPs newState = oldState;
  // The key is removed instead of keeping an empty list, so only interfaces with extra addresses
  // remain in the file.
  if (list.empty()) {
    newState.erase(req.Iface);
  } else {
    newState[req.Iface] = list;
  }
  if (base::Error e = applyExtraIPs(oldState, newState)) return e;
  // applyExtraIPs returns at once in test mode without storing anything, so the list is saved
  // here.
  if (paths::DryRun()) {
    if (base::Error e = WriteStateFile(extraIPsFile(), extraIPsText(newState), 0644)) return e;
  }
  return json::ToRaw(json::Object().set("ok", true).set("addrs", list));
}

}  // namespace

std::string extraIPsFile() { return paths::Join(paths::Etc(), "extra-ips.json"); }

base::Result<ExtraIPs> loadExtraIPs() {
  auto text = ReadStateFile(extraIPsFile());
  if (text.err) return text.err;
  ExtraIPs ips;
  if (!text.value) return ips;
  if (base::Error e = json::Unmarshal(*text.value, ips)) return DamagedStateFile(extraIPsFile(), e.text());
  return ips;
}

// The map is sorted by interface name, so equal contents give equal text, while the addresses keep
// their own order.
std::string extraIPsText(const ExtraIPs& ips) {
  if (ips.empty()) return "{}";
  std::string out = "{\n";
  size_t i = 0;
  for (const auto& [name, list] : ips) {
    out += " " + json::Marshal(name) + ": [";
    for (size_t j = 0; j < list.size(); ++j) out += (j ? ",\n  " : "\n  ") + json::Marshal(list[j]);
    out += list.empty() ? "]" : "\n ]";
    out += ++i < ips.size() ? ",\n" : "\n";
  }
  return out + "}";
}

// 15 characters is the kernel's limit for interface names. The name goes unquoted into the
// ExecStart lines of the unit, so blanks and line breaks must not get through.
bool validIface(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "lo") return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Searches /run before /etc before /lib and stops at the first match. Only the file name is
// returned, because the drop-in folder is always built under /etc, wherever the file itself lies.
std::string networkdFile(const std::string& iface, const NetRoots& roots) {
  for (const char* dir : {"/run/systemd/network", "/etc/systemd/network", "/lib/systemd/network"}) {
    const std::string d = roots.root + dir;
    for (const auto& name : networkFiles(d)) {
      auto text = base::ReadFile(d + "/" + name);
      if (text.err) continue;
      for (const auto& raw : base::Split(text.value, "\n")) {
        std::string_view line = base::TrimSpace(raw);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || base::TrimSpace(line.substr(0, eq)) != "Name") continue;
        for (const auto& word : base::Fields(line.substr(eq + 1))) {
          // Names are compared literally: "Name=eth0 eth1" matches either one, but "Name=eth*"
          // does not match eth0, which is then served by the oneshot unit.
          if (word == iface) return name;
        }
      }
    }
  }
  return "";
}

base::Error applyExtraIPs(const ExtraIPs& oldState, const ExtraIPs& newState, const NetRoots& roots) {
  if (paths::DryRun()) return {};
  // Stored before anything is applied, so the new list is kept even if a later step fails.
  if (base::Error e = WriteFile(extraIPsFile(), extraIPsText(newState), 0644)) return e;
  auto listOf = [](const ExtraIPs& s, const std::string& name) {
    auto it = s.find(name);
    return it == s.end() ? std::vector<std::string>{} : it->second;
  };
  for (const auto& [name, list] : oldState) {
    const auto now = listOf(newState, name);
    for (const auto& a : list) {
      // The result is ignored: the address may already be gone from the interface.
      if (std::find(now.begin(), now.end(), a) == now.end()) (void)Run(nullptr, {}, "ip", {"addr", "del", a, "dev", name});
    }
  }
  const bool networkd = networkdActive();
  // Names from both states are needed: an interface that only the old one holds must still lose
  // its drop-in.
  std::set<std::string> names;
  for (const auto& [name, list] : oldState) names.insert(name);
  for (const auto& [name, list] : newState) names.insert(name);
  std::string execLines;
  for (const auto& name : names) {
    const auto list = listOf(newState, name);
    // An empty name, from an inactive networkd or no matching file, sends the interface to the
    // oneshot unit.
    const std::string file = networkd ? networkdFile(name, roots) : "";
    if (!file.empty()) {
      const std::string dir = roots.root + "/etc/systemd/network/" + file + ".d";
      const std::string dropIn = dir + "/90-kovra-ips.conf";
      if (list.empty()) {
        RemoveFile(dropIn);
      } else {
        (void)base::MkdirAll(dir, 0755);
        std::string text = "# verwaltet vom Panel – zusätzliche IP-Adressen\n[Network]\n";
        for (const auto& a : list) text += "Address=" + a + "\n";
        if (base::Error e = WriteFile(dropIn, text, 0644)) return e;
      }
      (void)Run(nullptr, {}, "networkctl", {"reload"});
      (void)Run(nullptr, {}, "networkctl", {"reconfigure", name});
    }
    for (const auto& a : list) {
      // replace also succeeds when the address is already present, where add would fail. It runs
      // after the reconfigure above, so the addresses are in place when the action returns.
      if (auto r = Run(nullptr, {}, "ip", {"addr", "replace", a, "dev", name}); r.err) {
        return base::Error(a + " auf " + name + ": " + r.err.text());
      }
      // One unit serves all interfaces without a networkd file, so their lines are collected over
      // the whole loop.
      if (file.empty()) execLines += "ExecStart=/sbin/ip addr replace " + a + " dev " + name + "\n";
    }
  }
  const std::string unit = unitFile(roots);
  if (!execLines.empty()) {
    std::string text =
        "[Unit]\nDescription=Zusätzliche IP-Adressen (verwaltet vom Panel)\nAfter=network-online.target\n"
        "Wants=network-online.target\n\n[Service]\nType=oneshot\nRemainAfterExit=yes\n" +
        execLines + "\n[Install]\nWantedBy=multi-user.target\n";
    if (base::Error e = WriteFile(unit, text, 0644)) return e;
    (void)Run(nullptr, {}, "systemctl", {"daemon-reload"});
    (void)Run(nullptr, {}, "systemctl", {"enable", kUnit});
  } else if (base::FileExists(unit)) {
    (void)Run(nullptr, {}, "systemctl", {"disable", kUnit});
    RemoveFile(unit);
    (void)Run(nullptr, {}, "systemctl", {"daemon-reload"});
  }
  return {};
}

// netExtra is local to this file, so it has to be registered from here.
void registerNetExtraAction() { Register("net.extra", netExtra); }

}  // namespace agent
