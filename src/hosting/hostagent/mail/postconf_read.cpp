/*
 * Runs postconf for the given names and turns its "name = value" lines into a map; a failed run
 * returns its error instead of a map.
 */
#include "hosting/hostagent/mail/postconf_read.h"

#include "agent/runner.h"
#include "base/text.h"

namespace hostagent {

std::map<std::string, std::string> parsePostconf(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const auto& line : base::Split(text, "\n")) {
    // The first " =" splits the line, so "smtpd_tls_protocols = >=TLSv1.2" keeps ">=TLSv1.2"
    // whole. A line ending right after it gives an empty value.
    const size_t eq = line.find(" =");
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = line.substr(0, eq);
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) continue;
    std::string_view value = std::string_view(line).substr(eq + 2);
    if (!value.empty() && value[0] != ' ') continue;
    out[name] = std::string(base::TrimSpace(value));
  }
  return out;
}

base::Result<std::map<std::string, std::string>> postconfNow(const std::vector<std::string>& names) {
  auto r = agent::Run(nullptr, {}, "postconf", names);
  if (r.err) return r.err;
  return parsePostconf(r.value);
}

}  // namespace hostagent
