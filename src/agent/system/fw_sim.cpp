// The firewall of test mode: rules and the on/off state in a small file.
#include <algorithm>

#include <fmt/format.h>

#include "agent/state_file.h"
#include "agent/system/firewall.h"
#include "base/text.h"
#include "paths/paths.h"

namespace agent {

std::string simFile() { return paths::Join(paths::Data(), "firewall-test.json"); }

base::Result<FWSim> loadSim() {
  auto text = ReadStateFile(simFile());
  if (text.err) return text.err;
  FWSim sim;
  if (!text.value) return sim;
  if (base::Error e = base::json::Unmarshal(*text.value, sim)) return DamagedStateFile(simFile(), e.text());
  return sim;
}

base::Error saveSim(const FWSim& sim) { return WriteStateFile(simFile(), base::json::Marshal(sim), 0644); }

base::Error simAdd(const std::string& to, const std::string& action, const std::string& from,
                   const std::string& comment, bool first) {
  auto sim = loadSim();
  if (sim.err) return sim.err;
  std::vector<std::string>& rules = sim.value.Rules;
  const std::string entry = to + "|" + action + "|" + from + "|" + comment;
  if (std::find(rules.begin(), rules.end(), entry) != rules.end()) return {};
  if (first) {
    rules.insert(rules.begin(), entry);
  } else {
    rules.push_back(entry);
  }
  return saveSim(sim.value);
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
