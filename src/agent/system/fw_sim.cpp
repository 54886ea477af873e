// The firewall of test mode: rules and the on/off state in a small file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "agent/system/firewall.h"
#include "base/files.h"
#include "base/text.h"
#include "paths/paths.h"

namespace agent {

std::string simFile() { return paths::Join(paths::Data(), "firewall-test.json"); }

FWSim loadSim() {
  FWSim sim;
  auto text = base::ReadFile(simFile());
  if (text.err || base::json::Unmarshal(text.value, sim)) return {};
  return sim;
}

void saveSim(const FWSim& sim) {
  (void)base::MkdirAll(paths::Data(), 0755);
  const std::string text = base::json::Marshal(sim);
  int fd = ::open(simFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void simAdd(const std::string& to, const std::string& action, const std::string& from, const std::string& comment,
            bool first) {
  FWSim sim = loadSim();
  const std::string entry = to + "|" + action + "|" + from + "|" + comment;
  if (std::find(sim.Rules.begin(), sim.Rules.end(), entry) != sim.Rules.end()) return;
  if (first) {
    sim.Rules.insert(sim.Rules.begin(), entry);
  } else {
    sim.Rules.push_back(entry);
  }
  saveSim(sim);
}

std::string simText(const FWSim& sim) {
  std::string out;
  if (sim.Active) out += "Status: active\n";
  int n = 0;
  for (const auto& entry : sim.Rules) {
    auto f = base::Split(entry, "|");
    // A hand-edited short entry: its missing places read as "Anywhere"; one
    // without an action is not listed but keeps its number.
    f.resize(std::max<size_t>(f.size(), 4));
    ++n;
    if (f[1].empty()) continue;
    for (int i : {0, 2}) {
      if (f[i].empty()) f[i] = "Anywhere";
    }
    out += fmt::format("[{:>2}] {:<26} {} IN    {:<26}", n, f[0], f[1], f[2]);
    if (!f[3].empty()) out += " # " + f[3];
    out += "\n";
  }
  return out;
}

}  // namespace agent
