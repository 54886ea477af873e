/*
 * Decides whether an update package is genuine, intact and fit for the installed level.
 * InspectWithKey reads manifest and signature, verifies the one against the other, and then hashes
 * the listed payload files in a second pass; a manifest is returned once all of that holds. The
 * level is not part of it: Check compares that separately, so an installer needs both calls.
 */
#include <cstdlib>
#include <map>

#include <re2/re2.h>

#include "base/identity.h"
#include "base/sha256.h"
#include "base/text.h"
#include "sign/sign.h"
#include "update/archive.h"
#include "update/package.h"

namespace update {
namespace {

constexpr const char* kManifest = "manifest.json";
constexpr const char* kSignature = "manifest.sig";

std::string payloadName(const std::string& path) { return "payload/" + path; }

}  // namespace

base::Result<Manifest> Inspect(const std::string& path) { return InspectWithKey(path, sign::UpdateKey()); }

base::Result<Manifest> InspectWithKey(const std::string& path, const std::string& keyText) {
  auto head = ReadEntries(path, {kManifest, kSignature}, kManifestLimit);
  if (head.err) return head.err;
  const WholeEntry& manifest = head.value[kManifest];
  const WholeEntry& signature = head.value[kSignature];
  if (manifest.tooBig) return base::Error("manifest.json ist zu groß");
  if (!manifest.found) return base::Error("manifest.json fehlt");
  if (signature.tooBig) return base::Error("manifest.sig ist zu groß");
  if (!signature.found) return base::Error("manifest.sig fehlt – Paket ist nicht signiert");
  auto key = sign::ParsePublic(keyText);
  if (key.err) return base::Error("in diesem Build ist kein Update-Schlüssel hinterlegt");
  // The signature covers the raw bytes of manifest.json, so it is checked before they are parsed.
  // The digests inside then tie the payload to the same signature.
  if (!sign::Verify(key.value, manifest.data, signature.data)) {
    return base::Error("Signatur ungültig – Paket stammt nicht vom Hersteller oder wurde verändert");
  }

  Manifest m;
  if (base::Error e = base::json::Unmarshal(manifest.data, m)) return e;
  if (m.Name != base::ProgramName) {
    return base::Errorf("Paket ist für {}, nicht für {}", base::Quote(m.Name), base::Quote(base::ProgramName));
  }

  std::set<std::string> names;
  for (const auto& f : m.Files) names.insert(payloadName(f.Path));
  std::map<std::string, std::unique_ptr<base::SHA256>> hashers;
  auto scanned = ScanEntries(path, names, kEntryLimit, [&](const std::string& name) {
    // Made when the entry starts, not at its first piece, so an empty file has a digest too.
    base::SHA256* h = (hashers[name] = std::make_unique<base::SHA256>()).get();
    return EntryReader{[h](std::string_view piece) {
      h->update(piece);
      return base::Error();
    }};
  });
  if (scanned.err) return scanned.err;
  std::map<std::string, std::string> digests;
  for (const auto& f : m.Files) {
    const std::string name = payloadName(f.Path);
    if (!scanned.value.found.count(name)) return base::Errorf("Datei {} fehlt im Paket", f.Path);
    // A path listed twice shares one entry and one hexDigest call, but each listing's own checksum
    // is compared.
    auto it = digests.find(name);
    if (it == digests.end()) it = digests.emplace(name, hashers[name]->hexDigest()).first;
    if (it->second != f.SHA256) return base::Errorf("Prüfsumme von {} stimmt nicht", f.Path);
  }
  return m;
}

int64_t RunningLevel() { return std::strtoll(base::BuildLevel, nullptr, 10); }

base::Error Check(const Manifest& m) {
  const int64_t level = RunningLevel();
  if (m.Level <= level) return base::Errorf("Stand {} (Version {}) ist bereits installiert", m.Level, m.Version);
  // With level 4 installed, an update to 6 that requires 5 is refused and the message names
  // update-5. Other types may skip levels.
  if (m.Type == "update" && m.RequiresLevel != level) {
    return base::Errorf("dieses Update braucht Stand {}, installiert ist Stand {} – bitte update-{} zuerst einspielen",
                        m.RequiresLevel, level, level + 1);
  }
  return {};
}

// No slash is allowed, so the name cannot point into another folder. One to 120 characters must
// precede the ending; ".zip" alone fails.
bool ValidPackageName(const std::string& name) {
  static const RE2 re("^[A-Za-z0-9._-]{1,120}\\.zip$");
  return RE2::FullMatch(name, re);
}

}  // namespace update
