// fw.add, fw.delete and fw.enable, serialised by the firewall's lock.
#include <re2/re2.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "agent/runner.h"
#include "agent/system/apt.h"
#include "agent/system/firewall.h"
#include "agent/system/net_addr.h"
#include "base/process.h"
#include "base/text.h"
#include "paths/paths.h"

namespace agent {
namespace {

// Held from reading the rules to changing them. Rule numbers shift with every deletion, so a
// change between fwDelete's check and its ufw call could make it remove another rule.
std::mutex fwMu;

// ufw is Python: its gettext reads LANGUAGE before LC_ALL.
const std::vector<std::string> kCLocale = {"LC_ALL=C", "LANGUAGE=C"};

// Port, Proto and From may be empty and then set no restriction, but fwAdd refuses a request in
// which both Port and From are empty.
struct AddRequest {
  std::string Action, Port, Proto, From, Comment;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("Action", &AddRequest::Action), json::field("Port", &AddRequest::Port),
                      json::field("Proto", &AddRequest::Proto), json::field("From", &AddRequest::From),
                      json::field("Comment", &AddRequest::Comment)};
  }
};

struct DeleteRequest {
  int64_t Num = 0;
  std::string Raw;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("Num", &DeleteRequest::Num), json::field("Raw", &DeleteRequest::Raw)};
  }
};

struct EnableRequest {
  bool On = false;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("On", &EnableRequest::On)}; }
};

// Checks the form only: "99999" matches and is refused later by validPort. Five digits at most
// also keep the numbers far from overflowing a long.
const RE2& portPattern() {
  static const RE2 re("^[0-9]{1,5}(:[0-9]{1,5})?$");
  return re;
}
// The length is counted apart: a repetition count over these classes would
// outgrow RE2's memory.
bool validComment(const std::string& c) {
  static const RE2 re(R"(^[\p{L}\p{N} .,:_()/+-]*$)");
  size_t runes = 0;
  // Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and are passed
  // over, so "ü" with its two bytes counts once.
  for (unsigned char ch : c) runes += (ch & 0xc0) != 0x80;
  return runes <= 60 && RE2::FullMatch(c, re);
}

// "n" or "lo:hi", the protocol after "/" ignored.
bool portRange(std::string_view text, long& lo, long& hi) {
  // "22/tcp" gives 22 and 22, "30000:30100" gives both ends. Each number must fill its part
  // completely, so "22x" fails. The order of the ends is not checked here, and after a failure lo
  // and hi must not be used.
  text = text.substr(0, text.find('/'));
  auto number = [](std::string_view s, long& v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return number(text, lo) && number(text, hi);
  return number(text.substr(0, colon), lo) && number(text.substr(colon + 1), hi);
}

// A port from 1 to 65535, or a range of them written low:high; ufw refuses
// anything else only when the rule is already half applied.
bool validPort(const std::string& port) {
  long lo = 0;
  long hi = 0;
  // The pattern comes first because portRange is more lenient: it would ignore "/tcp" and accept a
  // minus sign.
  if (!RE2::FullMatch(port, portPattern()) || !portRange(port, lo, hi)) return false;
  return lo >= 1 && hi <= 65535 && lo <= hi;
}

// Checks the request's form before taking the lock, then adds the rule either to the simulation or
// through ufw. Both ways put a deny in front and append an allow.
base::Result<json::Raw> fwAdd(const json::Raw& params) {
  AddRequest req;
  if (base::Error e = Decode(params, req)) return e;
  if (req.Action != "allow" && req.Action != "deny") return base::Error("ungültige Aktion");
  if (!req.Port.empty() && !validPort(req.Port)) {
    return base::Error("Port als Zahl (z. B. 8080) oder Bereich (z. B. 30000:30100)");
  }
  if (!req.Proto.empty() && req.Proto != "tcp" && req.Proto != "udp") return base::Error("ungültiges Protokoll");
  // ufw itself refuses a port range without a protocol.
  if (req.Port.find(':') != std::string::npos && req.Proto.empty()) {
    return base::Error("für einen Bereich bitte TCP oder UDP wählen");
  }
  std::string from;
  if (!req.From.empty()) {
    auto norm = NormalizeCIDR(req.From);
    if (norm.err) return norm.err;
    from = norm.value;
    for (const char* host : {"/32", "/128"}) {
      if (from.ends_with(host)) from.resize(from.size() - std::strlen(host));
    }
  }
  // Such a rule would apply to all traffic. The refusal also means that a deny without a source
  // address has a port for the check below.
  if (req.Port.empty() && from.empty()) return base::Error("bitte einen Port oder eine IP-Adresse angeben");
  if (!validComment(req.Comment)) {
    return base::Error("Bemerkung: höchstens 60 Zeichen, keine Sonderzeichen");
  }
  std::lock_guard lock(fwMu);
  if (req.Action == "deny" && from.empty()) {
    auto needs = fwNeeds();
    for (size_t i = 0; i < 2 && i < needs.size(); ++i) {
      if (portCovers(req.Port, needs[i].Port)) {
        return base::Error("dieser Port wird für den Zugang zum Server gebraucht (" + needs[i].Comment +
                           ") und kann nicht für alle gesperrt werden");
      }
    }
  }
  if (paths::DryRun()) {
    std::string to = req.Port.empty() ? "Anywhere" : req.Port + (req.Proto.empty() ? "" : "/" + req.Proto);
    if (base::Error e = simAdd(to, base::ToUpper(req.Action), from.empty() ? "Anywhere" : from, req.Comment,
                               req.Action == "deny")) {
      return e;
    }
    return json::ToRaw(json::Object().set("ok", true));
  }
  // Denies go in front of the allow rules of their own address family;
  // appended after them they would block nothing.
  std::vector<std::string> args{req.Action == "deny" ? "prepend" : "allow"};
  // A deny of TCP port 8080 for everyone becomes "prepend deny proto tcp from any to any port
  // 8080". Every word is an element of its own, and a comment with spaces stays a single one.
  if (req.Action == "deny") args.push_back("deny");
  if (!req.Proto.empty()) args.insert(args.end(), {"proto", req.Proto});
  args.insert(args.end(), {"from", from.empty() ? "any" : from, "to", "any"});
  if (!req.Port.empty()) args.insert(args.end(), {"port", req.Port});
  if (!req.Comment.empty()) args.insert(args.end(), {"comment", req.Comment});
  if (base::Error e = ufw(args)) return e;
  return json::ToRaw(json::Object().set("ok", true));
}

// Reads the rules afresh under the lock and finds the requested one by number, then compares its
// text. The deletion itself takes one of three ways: simulation, active ufw by number, inactive
// ufw by the rule's command.
base::Result<json::Raw> fwDelete(const json::Raw& params) {
  DeleteRequest req;
  if (base::Error e = Decode(params, req)) return e;
  std::lock_guard lock(fwMu);
  auto status = fwStatus();
  if (status.err) return status.err;
  const FWStatus& st = status.value;
  const FWRule* rule = nullptr;
  for (const auto& r : st.Rules) {
    if (r.Num == req.Num) {
      rule = &r;
      break;
    }
  }
  if (rule == nullptr) return base::Error("Regel nicht gefunden – bitte neu laden");
  // The number alone is not enough: if rule 2 is deleted elsewhere, the old rule 3 becomes rule 2,
  // and a request from an outdated page would hit it. The text the page showed must still match.
  if (rule->Raw != req.Raw) return base::Error("die Regeln haben sich geändert – bitte neu laden");
  if (rule->Guard) return base::Error("diese Regel hält den Zugang zum Server offen und kann nicht gelöscht werden");
  if (paths::DryRun()) {
    auto sim = loadSim();
    if (sim.err) return sim.err;
    std::vector<std::string>& rules = sim.value.Rules;
    // Numbers start at 1 and the vector at 0, so rule 1 is erased at index 0; the bounds keep
    // erase inside the vector.
    if (req.Num >= 1 && static_cast<size_t>(req.Num) <= rules.size()) rules.erase(rules.begin() + (req.Num - 1));
    if (base::Error e = saveSim(sim.value)) return e;
  } else if (st.Active) {
    // --force keeps ufw from asking for confirmation, which nobody could answer here.
    if (base::Error e = ufw({"--force", "delete", std::to_string(req.Num)})) return e;
  } else {
    // While off, ufw numbers nothing: the rule goes by its own command.
    std::vector<std::string> args{"--force", "delete"};
    for (auto& w : ufwWords(rule->Raw)) args.push_back(std::move(w));
    if (base::Error e = ufw(args)) return e;
  }
  return json::ToRaw(json::Object().set("ok", true));
}

// The order matters: ufw is installed if missing, the needed ports are allowed, and only then is
// the firewall switched on. A failure in one of these steps ends the job before the next.
base::Result<json::Raw> enableOn(Writer& log) {
  if (!paths::DryRun() && base::LookPath("ufw").empty()) {
    // Done before fwMu is taken, because apt-get may wait up to 300 seconds for the package lock,
    // and fw.add and fw.delete would be held up for as long.
    if (auto r = AptGet(log, {"install", "-y", "-q", "ufw"}); r.err) {
      return r.err;
    }
  }
  std::lock_guard lock(fwMu);
  auto needs = fwNeeds();
  log.write("Gebe frei, was der Server braucht:\n");
  for (const auto& n : needs) log.write(fmt::format("  {} ({})\n", n.Port, n.Comment));
  if (base::Error e = fwEnsureNeeds()) return e;
  if (paths::DryRun()) {
    auto sim = loadSim();
    if (sim.err) return sim.err;
    sim.value.Active = true;
    if (base::Error e = saveSim(sim.value)) return e;
    return json::Raw();
  }
  (void)Run(&log, kCLocale, "ufw", {"default", "deny", "incoming"});
  (void)Run(&log, kCLocale, "ufw", {"default", "allow", "outgoing"});
  if (auto r = Run(&log, kCLocale, "ufw", {"--force", "enable"}); r.err) return r.err;
  return json::Raw();
}

// Only the active state changes; the rules are kept and apply again when the firewall is next
// switched on.
base::Result<json::Raw> enableOff(Writer& log) {
  std::lock_guard lock(fwMu);
  if (paths::DryRun()) {
    auto sim = loadSim();
    if (sim.err) return sim.err;
    sim.value.Active = false;
    if (base::Error e = saveSim(sim.value)) return e;
    return json::Raw();
  }
  if (auto r = Run(&log, kCLocale, "ufw", {"disable"}); r.err) return r.err;
  return json::Raw();
}

// Replies with the job, not with its outcome. The flag is copied into the lambda, because req ends
// with this call while the job may still be running.
base::Result<json::Raw> fwEnable(const json::Raw& params) {
  EnableRequest req;
  if (base::Error e = Decode(params, req)) return e;
  const bool on = req.On;
  std::string id = StartJob("fw.enable", on ? "Firewall einschalten" : "Firewall ausschalten",
                            [on](Writer& log) { return on ? enableOn(log) : enableOff(log); });
  return JobReply(id);
}

}  // namespace

// Any overlap counts, not just full coverage, and the protocol is ignored: 1:1000 meets 22/tcp
// because 1 <= 22 and 22 <= 1000, while 2000:3000 does not. Text that is not a port, such as
// "Anywhere", gives false.
bool portCovers(const std::string& port, const std::string& needPort) {
  long lo = 0, hi = 0, nlo = 0, nhi = 0;
  if (!portRange(port, lo, hi) || !portRange(needPort, nlo, nhi)) return false;
  if (lo > hi) std::swap(lo, hi);
  return lo <= nhi && nlo <= hi;
}

// Only the error comes back; the output is dropped.
base::Error ufw(const std::vector<std::string>& args) {
  if (paths::DryRun()) return {};
  return Run(nullptr, kCLocale, "ufw", args).err;
}

// Stops at the first failure and leaves the rules added so far in place. It takes no lock itself:
// enableOn already holds fwMu, and locking a std::mutex twice in one thread is not allowed.
base::Error fwEnsureNeeds() {
  for (const auto& n : fwNeeds()) {
    if (paths::DryRun()) {
      if (base::Error e = simAdd(n.Port, "ALLOW", "Anywhere", n.Comment, false)) return e;
    } else if (base::Error e = ufw({"allow", n.Port, "comment", n.Comment})) {
      return e;
    }
  }
  return {};
}

// fw.add and fw.delete answer once the change is made; fw.enable runs as a job because it may have
// to install ufw first.
void registerFirewallActions() {
  Register("fw.status", [](const json::Raw&) -> base::Result<json::Raw> {
    auto st = fwStatus();
    if (st.err) return st.err;
    return Reply(st.value);
  });
  Register("fw.enable", fwEnable);
  Register("fw.add", fwAdd);
  Register("fw.delete", fwDelete);
}

}  // namespace agent
