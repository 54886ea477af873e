// Update packages for tests: zip archives written with libarchive, signed
// with openssl's Ed25519 (the tests' key from the build folder, or a key
// made for the test).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testenv {

// The private half of the key that the test builds trust.
std::string TestUpdateKey();
// The program built with that key.
std::string TestKeyBinary();
// The same code built with that key as the next level: what an update
// installs over the program under test. Its version text and level.
std::string NextLevelBinary();
std::string NextLevelVersion();
int64_t NextLevel();
// A new Ed25519 private key (PEM) at path.
void NewEd25519Key(const std::string& path);
// The public half of a private key, as the program holds it (base64).
std::string PublicKeyOf(const std::string& keyPem);
// The signature of message under the key, as standard base64.
std::string SignEd25519(const std::string& keyPem, const std::string& message);

struct ZipEntry {
  std::string name;
  std::string data;
};
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);

struct PackageSpec {
  std::string name = "kovra";
  std::string type = "update";
  std::string version = "0.23.0";
  int64_t level = 33;
  int64_t requiresLevel = 32;
  std::string notes = "Neu: schnellere Updates";
  std::string created = "2025-03-04T10:20:00+01:00";
  // path below payload/ and content; listed in the manifest in this order
  std::vector<std::pair<std::string, std::string>> files = {{"bin/kovra-amd64", "#!/bin/sh\necho neu\n"}};
};

std::string ManifestJSON(const PackageSpec& spec);
// manifest.json, manifest.sig (signed with keyPem) and one payload entry per
// file, ready to be changed before WriteZip.
std::vector<ZipEntry> PackageEntries(const PackageSpec& spec, const std::string& keyPem = TestUpdateKey());
void WritePackage(const std::string& path, const PackageSpec& spec, const std::string& keyPem = TestUpdateKey());

}  // namespace testenv
