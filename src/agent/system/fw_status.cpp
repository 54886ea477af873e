// fw.status: what ufw lists (or, while it is off, what it has stored), the
// needed ports and the guard flags.
#include <re2/re2.h>

#include <charconv>
#include <map>

#include "agent/system/firewall.h"
#include "base/identity.h"
#include "base/process.h"
#include "base/text.h"
#include "paths/paths.h"

namespace agent {
namespace {

// The groups must stay in the order parseUFW reads them: number, To, action, direction, From,
// comment. To ends at the first run of two or more blanks followed by an action word, so an
// application name with single blanks stays whole. "[ 3] 80/tcp      ALLOW IN    Anywhere  # web"
// gives 3, 80/tcp, ALLOW, IN, Anywhere and web.
const RE2& ruleLine() {
  static const RE2 re(R"(^\[\s*(\d+)\]\s+(.+?)\s{2,}(ALLOW|DENY|REJECT|LIMIT)(?: (IN|OUT|FWD))?\s+(.+?)(?:\s+#\s*(.*))?$)");
  return re;
}

// Sets v6 only to true and never back to false, so parseUFW can pass the same flag for To and
// From, and a mark on either side counts.
std::string stripV6(const std::string& s, bool& v6) {
  if (s.find("(v6)") == std::string::npos) return s;
  v6 = true;
  return std::string(base::TrimSpace(base::ReplaceAll(s, "(v6)", "")));
}

// Output whatever the exit status; nothing when it cannot be started.
std::string ufwOutput(const std::vector<std::string>& args) {
  base::ProcessOptions opts;
  // The parser looks for English words such as "Status: active" and "allow (incoming)", so a
  // translated output would read as off and without rules.
  opts.extraEnv = {"LC_ALL=C", "LANGUAGE=C"};  // LANGUAGE: ufw is Python
  opts.mergeStderr = false;
  opts.timeout = std::chrono::seconds(60);
  return base::RunProcess("ufw", args, opts).output;
}

}  // namespace

// Splits at blanks and tabs outside single quotes and drops the quotes: allow 80/tcp comment 'web
// server' gives four words, the last one "web server".
std::vector<std::string> ufwWords(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool inWord = false, quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '\'') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '\'') {
      // Starting a word at the quote itself makes '' an empty word; otherwise the key before it
      // would lose its value.
      quoted = inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) out.push_back(cur);
      cur.clear();
      inWord = false;
    } else {
      cur += c;
      inWord = true;
    }
  }
  if (inWord) out.push_back(cur);
  return out;
}

namespace {

bool isAny(const std::string& s) { return s.empty() || s == "any"; }

// One stored rule as status would show it.
bool addedRule(const std::string& command, FWRule& r) {
  auto w = ufwWords(command);
  if (w.empty()) return false;
  r.Action = base::ToUpper(w[0]);
  if (r.Action != "ALLOW" && r.Action != "DENY" && r.Action != "REJECT" && r.Action != "LIMIT") return false;
  // last remembers whether from or to came most recently, so a following port goes to the right
  // side; a port before either counts as the destination.
  std::string proto, src, dst, sport, dport, app, last;
  for (size_t i = 1; i < w.size(); ++i) {
    const std::string& k = w[i];
    const bool hasNext = i + 1 < w.size();
    if (k == "in" || k == "out" || k == "route") continue;
    if (!hasNext) {
      dport = k;  // the short form: allow 22/tcp
      continue;
    }
    // From here each key takes the next word as its value, so i moves past both.
    const std::string& v = w[++i];
    if (k == "proto") {
      proto = v;
    } else if (k == "from") {
      src = v;
      last = "from";
    } else if (k == "to") {
      dst = v;
      last = "to";
    } else if (k == "port") {
      (last == "from" ? sport : dport) = v;
    } else if (k == "app") {
      app = v;
    } else if (k == "comment") {
      r.Comment = v;
    } else if (k == "on") {
      continue;
    } else {
      // Not a known key, so the word is itself the port and the one after it must be read again as
      // a key. In allow 22/tcp comment ssh, 22/tcp first takes "comment" as its value, then gives
      // it back.
      --i;
      dport = k;
    }
  }
  auto place = [&](const std::string& addr, const std::string& port) {
    std::string p = port;
    if (!p.empty() && !proto.empty() && p.find('/') == std::string::npos) p += "/" + proto;
    if (isAny(addr)) return p.empty() ? std::string("Anywhere") : p;
    return p.empty() ? addr : addr + " " + p;
  };
  r.To = place(dst, app.empty() ? dport : app);
  r.From = place(src, sport);
  r.V6 = src.find(':') != std::string::npos || dst.find(':') != std::string::npos;
  r.Raw = command;
  return true;
}

}  // namespace

// Takes the first "port" line of the effective configuration that sshd -T prints. Falls back to 22
// when there is no such line, for instance because sshd gave no output.
int sshdPort() {
  if (paths::DryRun()) return 22;
  base::ProcessOptions opts;
  opts.mergeStderr = false;
  opts.timeout = std::chrono::seconds(30);
  auto res = base::RunProcess("sshd", {"-T"}, opts);
  for (const auto& line : base::Split(res.output, "\n")) {
    if (!line.starts_with("port ")) continue;
    std::string_view v = base::TrimSpace(std::string_view(line).substr(5));
    int port = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    // The whole value must be a number; one with trailing characters is passed over and the search
    // goes on.
    if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) return port;
  }
  return 22;
}

// ":9000" and "[::1]:9000" both give 9000. "::1" splits into ":" and "1", and the colon left in
// the host part leads to the default port.
std::string panelPort() {
  std::string listen = paths::Env("PANEL_LISTEN");
  if (listen.empty()) listen = ":" + base::DefaultPort();
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return base::DefaultPort();
  std::string host = listen.substr(0, colon);
  // A bare IPv6 address without brackets does not split.
  if (host.find(':') != std::string::npos && !(host.starts_with("[") && host.ends_with("]"))) {
    return base::DefaultPort();
  }
  std::string port = listen.substr(colon + 1);
  return port.empty() ? base::DefaultPort() : port;
}

// SSH must stay first and the panel second, because markGuards finds them by position. What the
// providers add comes after and is never guarded.
std::vector<FWNeed> fwNeeds() {
  std::vector<FWNeed> needs{{std::to_string(sshdPort()) + "/tcp", "SSH"}, {panelPort() + "/tcp", base::ProductName}};
  for (const auto& provider : FWNeedProviders()) {
    for (auto& n : provider()) needs.push_back(std::move(n));
  }
  return needs;
}

// Reads real ufw output and the text simText builds alike. Lines that are neither the status line
// nor a numbered rule are skipped without an error.
UFWList parseUFW(const std::string& text) {
  UFWList out;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string line(base::TrimRight(raw, " \t\r"));
    if (line.starts_with("Status: active")) out.active = true;
    std::string num, to, action, dir, from, comment;
    if (!RE2::FullMatch(line, ruleLine(), &num, &to, &action, &dir, &from, &comment)) continue;
    FWRule r;
    r.Num = std::stoi(num);
    r.Action = action;
    r.To = stripV6(std::string(base::TrimSpace(to)), r.V6);
    r.From = stripV6(std::string(base::TrimSpace(from)), r.V6);
    r.Comment = comment;
    r.Raw = std::string(base::TrimSpace(std::string_view(line).substr(line.find(']') + 1)));
    out.rules.push_back(std::move(r));
  }
  return out;
}

// The stored commands carry no number, so Num counts from 1 over the lines that could be read as a
// rule.
std::vector<FWRule> parseAdded(const std::string& text) {
  std::vector<FWRule> out;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (!line.starts_with("ufw ")) continue;
    FWRule r;
    if (!addedRule(std::string(line.substr(4)), r)) continue;
    r.Num = static_cast<int>(out.size()) + 1;
    out.push_back(std::move(r));
  }
  return out;
}

// Guards the IPv4 ALLOW rules for the SSH and panel ports while fewer than three rules open that
// port to everyone. The IPv6 twin has the same To once its mark is stripped, so the usual pair
// counts as 2 and stays guarded; a third open rule lifts the guard.
void markGuards(std::vector<FWRule>& rules, const std::vector<FWNeed>& needs) {
  std::map<std::string, int> open;
  for (const auto& r : rules) {
    if (r.Action == "ALLOW" && (r.From == "Anywhere" || r.From == "Anywhere on all")) ++open[r.To];
  }
  for (auto& r : rules) {
    bool needed = (needs.size() > 0 && r.To == needs[0].Port) || (needs.size() > 1 && r.To == needs[1].Port);
    r.Guard = r.Action == "ALLOW" && !r.V6 && needed && open[r.To] < 3;
  }
}

base::Result<FWStatus> fwStatus() {
  FWStatus st;
  st.Needs = fwNeeds();
  st.SSHPort = sshdPort();
  if (paths::DryRun()) {
    st.Installed = true;
    auto sim = loadSim();
    if (sim.err) return sim.err;
    UFWList l = parseUFW(simText(sim.value));
    st.Active = l.active;
    st.Rules = std::move(l.rules);
  } else {
    // Without ufw the needs and the SSH port are still reported, with no rules.
    if (base::LookPath("ufw").empty()) return st;
    st.Installed = true;
    UFWList l = parseUFW(ufwOutput({"status", "numbered"}));
    // The numbered list does not show the default policy, so it takes a second call.
    if (ufwOutput({"status", "verbose"}).find("allow (incoming)") != std::string::npos) st.Incoming = "allow";
    st.Active = l.active;
    // While off, ufw status lists nothing; the stored rules still count.
    st.Rules = l.active ? std::move(l.rules) : parseAdded(ufwOutput({"show", "added"}));
  }
  markGuards(st.Rules, st.Needs);
  return st;
}

}  // namespace agent
