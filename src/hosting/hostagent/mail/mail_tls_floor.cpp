#include "hosting/hostagent/mail/mail_tls_floor.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>

#include "base/text.h"

namespace hostagent {
namespace {

// Protocol versions by their wire numbers, as Postfix and OpenSSL count them.
constexpr int kSSL2 = 0x0002, kSSL3 = 0x0300, kTLS10 = 0x0301, kTLS11 = 0x0302, kTLS12 = 0x0303, kTLS13 = 0x0304;

struct Name {
  const char* name;
  int version;
};
constexpr Name kNames[] = {{"SSLv2", kSSL2},    {"SSLv3", kSSL3},    {"TLSv1", kTLS10},
                           {"TLSv1.1", kTLS11}, {"TLSv1.2", kTLS12}, {"TLSv1.3", kTLS13}};
// The versions that can still be spoken: OpenSSL no longer has SSL 2, and
// Debian and Ubuntu build it without SSL 3, so a list that leaves those two
// in accepts nothing more than one that takes them out.
constexpr int kSpoken[] = {kTLS10, kTLS11, kTLS12, kTLS13};
constexpr Name kBelowFloor[] = {{"TLSv1", kTLS10}, {"TLSv1.1", kTLS11}};

// Postfix compares the names without regard to case.
std::optional<int> byName(std::string_view word) {
  for (const auto& n : kNames) {
    if (base::EqualFold(word, n.name)) return n.version;
  }
  return std::nullopt;
}

// After ">=" or "<=": a name or a hexadecimal version number ("0304");
// 0 or nothing sets no bound.
std::optional<int> bound(std::string_view word) {
  if (auto v = byName(word)) return v;
  if (word.empty()) return 0;
  if (word.size() > 8) return std::nullopt;
  uint32_t v = 0;
  const char* end = word.data() + word.size();
  const auto [stop, ec] = std::from_chars(word.data(), end, v, 16);
  if (ec != std::errc() || stop != end) return std::nullopt;
  // Eight digits can pass what an int holds; such a bound is above every
  // version there is, and stays so.
  return v > uint32_t{INT_MAX} ? INT_MAX : static_cast<int>(v);
}

// What a list says: excluded and named versions and the two bounds.
struct Reading {
  std::vector<int> excluded, included;
  int floor = 0, ceiling = 0;

  bool accepts(int v) const {
    auto has = [v](const std::vector<int>& list) {
      for (int x : list) {
        if (x == v) return true;
      }
      return false;
    };
    if (has(excluded)) return false;
    if (!included.empty() && !has(included)) return false;
    return (floor == 0 || v >= floor) && (ceiling == 0 || v <= ceiling);
  }
};

// The list read as Postfix reads it: words apart by blanks, commas or
// colons; nothing when a word is none Postfix knows.
std::optional<Reading> readList(std::string_view list) {
  Reading r;
  std::string spaced(list);
  for (char& c : spaced) {
    if (c == ',' || c == ':') c = ' ';
  }
  for (const std::string& w : base::Fields(spaced)) {
    const std::string_view sv = w;
    if (sv.starts_with(">=") || sv.starts_with("<=")) {
      auto v = bound(sv.substr(2));
      if (!v) return std::nullopt;
      (sv[0] == '>' ? r.floor : r.ceiling) = *v;
    } else if (sv.starts_with("!")) {
      auto v = byName(sv.substr(1));
      if (!v) return std::nullopt;
      r.excluded.push_back(*v);
    } else {
      auto v = byName(sv);
      if (!v) return std::nullopt;
      r.included.push_back(*v);
    }
  }
  return r;
}

bool atFloor(const Reading& r) {
  for (const auto& n : kBelowFloor) {
    if (r.accepts(n.version)) return false;
  }
  return true;
}

}  // namespace

bool postfixTLSAtFloor(std::string_view list) {
  auto r = readList(list);
  return r && atFloor(*r);
}

std::string raisePostfixTLS(std::string_view list) {
  auto r = readList(list);
  if (!r) return kPostfixTLSFloor;
  if (atFloor(*r)) return std::string(list);
  std::string added;
  for (const auto& n : kBelowFloor) {
    if (!r->accepts(n.version)) continue;
    r->excluded.push_back(n.version);
    added += std::string(",!") + n.name;
  }
  // What is left of the administrator's list: when it accepts what the
  // panel's own value does, or nothing at all, the panel's value says it
  // plainly; otherwise the list keeps its own words.
  bool same = true, none = true;
  for (int v : kSpoken) {
    const bool panel = v >= kTLS12;
    if (r->accepts(v) != panel) same = false;
    if (r->accepts(v)) none = false;
  }
  if (same || none) return kPostfixTLSFloor;
  std::string kept(base::TrimSpace(list));
  while (!kept.empty() && (kept.back() == ',' || kept.back() == ':')) kept.pop_back();
  return kept + added;
}

std::vector<std::string> keepStricterTLS(const std::vector<std::string>& settings,
                                         const std::map<std::string, std::string>& current) {
  std::vector<std::string> out;
  for (const std::string& s : settings) {
    const std::string name = s.substr(0, s.find('='));
    auto now = current.find(name);
    if ((name != kPostfixMandatoryTLS && name != kPostfixOpportunisticTLS) || now == current.end()) {
      out.push_back(s);
      continue;
    }
    if (postfixTLSAtFloor(now->second)) continue;
    out.push_back(name + "=" + raisePostfixTLS(now->second));
  }
  return out;
}

std::string dovecotMinProtocol(std::string_view current) {
  const std::string_view now = base::TrimSpace(current);
  for (const char* stricter : {"TLSv1.3", "LATEST"}) {
    if (base::EqualFold(now, stricter)) return std::string(now);
  }
  return "TLSv1.2";
}

}  // namespace hostagent
