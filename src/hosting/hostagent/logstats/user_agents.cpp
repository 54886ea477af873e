/*
 * Sorts user agents into browsers and device classes by plain substring searches, and recognises
 * and names bots with two shared RE2 patterns. The searches are case-sensitive, the patterns are
 * not.
 */
#include "hosting/hostagent/logstats/user_agents.h"

#include <re2/re2.h>

#include <cstdlib>

#include "base/log.h"

namespace hostagent {
namespace {

constexpr size_t kMaxBotName = 40;

struct BotRules {
  RE2 test{"(?i)bot|crawl|spider|slurp|curl/|wget|python-|go-http|java/|headless|scrapy|httpclient|monitor|uptime|"
           "facebookexternalhit|bingpreview|lighthouse"};
  RE2 name{"(?i)([a-z0-9._-]*(bot|crawler|spider|slurp)[a-z0-9._-]*)"};
};

// Compiled once, on first use; a pattern that does not compile ends the process.
const BotRules& rules() {
  static const BotRules* set = [] {
    auto* r = new BotRules();  // lives for the whole process, shared read-only
    for (const RE2* re : {&r->test, &r->name}) {
      if (!re->ok()) {
        base::Logf("Fehler: Muster {} ungültig: {}", re->pattern(), re->error());
        std::exit(1);
      }
    }
    return r;
  }();
  return *set;
}

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool unknownAgent(std::string_view ua) { return ua.empty() || ua == "-"; }

// At most n bytes of s, not ending inside a UTF-8 sequence.
std::string_view cutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // The byte at end is the first one dropped. If it continues a character, the cut moves back to
  // that character's start: with n = 40 and a two-byte character at 39 and 40, 39 bytes remain.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string_view browserOf(std::string_view ua) {
  // The order matters: Edge and Opera also send "Chrome/" and "Safari/", and Chrome sends
  // "Safari/", so the more specific marks come first.
  if (has(ua, "Edg/")) return "Edge";
  if (has(ua, "OPR/") || has(ua, "Opera")) return "Opera";
  if (has(ua, "SamsungBrowser")) return "Samsung Internet";
  if (has(ua, "Firefox/")) return "Firefox";
  if (has(ua, "Chrome/") || has(ua, "CriOS/")) return "Chrome";
  if (has(ua, "Safari/")) return "Safari";
  return "Andere";
}

std::string_view deviceOf(std::string_view ua) {
  // Tested before "Mobile", which iPad agents can contain too.
  if (has(ua, "iPad") || has(ua, "Tablet")) return "Tablet";
  if (has(ua, "Mobile") || has(ua, "Android")) return "Smartphone";
  return "Desktop";
}

bool isBot(std::string_view ua) { return unknownAgent(ua) || RE2::PartialMatch(ua, rules().test); }

std::string botName(std::string_view ua) {
  re2::StringPiece found;
  if (RE2::PartialMatch(ua, rules().name, &found)) {
    return std::string(cutBytes(std::string_view(found.data(), found.size()), kMaxBotName));
  }
  if (unknownAgent(ua)) return "unbekannt";
  // Reached by agents without a bot-like word: "curl/8.0 extra" gives "curl/8.0", and one without
  // a blank is taken whole before the cut.
  return std::string(cutBytes(ua.substr(0, ua.find(' ')), kMaxBotName));
}

}  // namespace hostagent
