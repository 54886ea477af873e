#include "hosting/hostagent/os_id.h"

#include <string_view>

#include "base/files.h"
#include "base/text.h"

namespace hostagent {
namespace {

std::string unquoted(std::string_view v) { return std::string(base::Trim(v, "\"")); }

}  // namespace

OSID osID(const std::string& file) {
  OSID out;
  auto text = base::ReadFile(file);
  if (text.err) return out;
  for (const auto& line : base::Split(text.value, "\n")) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key(line.data(), eq);
    // The last line of a key wins, as a shell sourcing the file would see it.
    if (key == "ID") out.ID = unquoted(std::string_view(line).substr(eq + 1));
    if (key == "VERSION_CODENAME") out.Codename = unquoted(std::string_view(line).substr(eq + 1));
  }
  return out;
}

std::string osName(const std::string& id, const std::string& codename, const std::string& file) {
  auto text = base::ReadFile(file);
  if (!text.err) {
    for (const auto& line : base::Split(text.value, "\n")) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      // Debian's pretty name already ends in "(bookworm)"; Ubuntu's names no codename.
      std::string pretty = unquoted(std::string_view(line).substr(12));
      if (codename.empty() || pretty.find(codename) != std::string::npos) return pretty;
      return pretty + " (" + codename + ")";
    }
  }
  return id + " " + codename;
}

}  // namespace hostagent
