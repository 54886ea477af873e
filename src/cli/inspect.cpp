// `kovra inspect <file.zip>`: what a package holds and whether this
// installation can take it.
#include <cstdio>

#include "cli/cli.h"
#include "update/package.h"

namespace cli {

// Inspect's error ends the command before anything is printed; from then on the result is an empty
// error, whatever Check says.
base::Error inspect(const std::string& path) {
  auto inspected = update::Inspect(path);
  if (inspected.err) return inspected.err;
  const update::Manifest& m = inspected.value;
  std::printf("Paket:     %s %s\n", m.Name.c_str(), m.Version.c_str());
  std::printf("Typ:       %s\n", m.Type.c_str());
  std::printf("Stand:     %lld\n", static_cast<long long>(m.Level));
  if (m.Type == "update") std::printf("Benötigt:  Stand %lld\n", static_cast<long long>(m.RequiresLevel));
  std::printf("Erstellt:  %s\n", m.Created.Format("%d.%m.%Y %H:%M").c_str());
  // Has no test of its own: the line rests on Inspect having returned no error.
  std::printf("Signatur:  gültig\n");
  // A package this installation cannot take gives only a hint, so the exit status stays 0.
  if (base::Error e = update::Check(m)) {
    std::printf("Hinweis:   %s\n", e.text().c_str());
  } else {
    std::printf("Status:    kann installiert werden\n");
  }
  if (!m.Notes.empty()) std::printf("\n%s\n", m.Notes.c_str());
  return {};
}

}  // namespace cli
