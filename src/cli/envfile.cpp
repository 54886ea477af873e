/*
 * Reads panel.env byte by byte and hands each finished line to one lambda, which turns NAME=value
 * lines into environment variables. A file that cannot be opened changes nothing.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "cli/cli.h"
#include "paths/paths.h"

namespace cli {

void loadEnvFile() {
  FILE* f = std::fopen(paths::Join(paths::Etc(), "panel.env").c_str(), "re");
  if (!f) return;
  constexpr size_t kMaxLine = 64 * 1024;
  std::string line;
  bool tooLong = false;
  auto handle = [](std::string raw) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string_view l = base::TrimSpace(raw);
    if (l.empty() || l[0] == '#') return;
    // Only the first '=' splits: A=b=c sets A to b=c.
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) return;
    std::string name(base::TrimSpace(l.substr(0, eq)));
    std::string value(base::Trim(base::TrimSpace(l.substr(eq + 1)), "\""));
    const char* current = std::getenv(name.c_str());
    // A variable set to an empty value is replaced; of two lines with the same name, the first
    // non-empty value stays.
    if (current && *current) return;
    if (name.empty() || name.find('=') != std::string::npos) return;
    ::setenv(name.c_str(), value.c_str(), 1);
  };
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') {
      handle(std::move(line));
      line.clear();
      continue;
    }
    line.push_back(static_cast<char>(c));
    if (line.size() > kMaxLine) {
      tooLong = true;  // reading stops; the rest of the file is ignored
      break;
    }
  }
  // Takes a last line without a line feed; an overlong one is dropped, not cut.
  if (!tooLong && !line.empty()) handle(std::move(line));
  std::fclose(f);
}

}  // namespace cli
