// Package checks against the tests' update key, which this test build holds.
#include <gtest/gtest.h>

#include "support/testenv.h"
#include "support/update_package.h"
#include "update/package.h"

namespace {

using testenv::PackageSpec;
using testenv::ZipEntry;

std::vector<ZipEntry> entries(const PackageSpec& spec = {}) { return testenv::PackageEntries(spec); }

ZipEntry* find(std::vector<ZipEntry>& list, const std::string& name) {
  for (auto& e : list) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::string inspectError(const std::string& path) {
  auto m = update::Inspect(path);
  return m.ok() ? "" : m.err.text();
}

TEST(Inspect, ValidPackageGivesItsManifest) {
  testenv::TempDir dir;
  PackageSpec spec;
  spec.files.push_back({"hooks/post-update.sh", "echo hook\n"});
  testenv::WritePackage(dir.sub("p.zip"), spec);
  auto m = update::Inspect(dir.sub("p.zip"));
  ASSERT_TRUE(m.ok()) << m.err.text();
  EXPECT_EQ(m.value.Name, "kovra");
  EXPECT_EQ(m.value.Type, "update");
  EXPECT_EQ(m.value.Version, "0.23.0");
  EXPECT_EQ(m.value.Level, 33);
  EXPECT_EQ(m.value.RequiresLevel, 32);
  EXPECT_EQ(m.value.Created.RFC3339(), "2025-03-04T10:20:00+01:00");
  EXPECT_EQ(m.value.Notes, "Neu: schnellere Updates");
  ASSERT_EQ(m.value.Files.size(), 2u);
  EXPECT_EQ(m.value.Files[1].Path, "hooks/post-update.sh");
}

TEST(Inspect, RefusedPackagesNameTheirFault) {
  testenv::TempDir dir;
  testenv::NewEd25519Key(dir.sub("other.pem"));
  const std::string signatureBad = "Signatur ungültig – Paket stammt nicht vom Hersteller oder wurde verändert";
  PackageSpec otherName;
  otherName.name = "anderes";
  PackageSpec twoFiles;
  twoFiles.files.push_back({"lib/data.bin", std::string(3000, 'd')});
  PackageSpec upper;

  struct Case {
    const char* what;
    std::function<std::vector<ZipEntry>()> make;
    std::string error;
  } cases[] = {
      {"tampered payload",
       [] {
         auto e = entries();
         find(e, "payload/bin/kovra-amd64")->data += "böse";
         return e;
       },
       "Prüfsumme von bin/kovra-amd64 stimmt nicht"},
      {"tampered manifest",
       [] {
         auto e = entries();
         find(e, "manifest.json")->data[2] ^= 1;
         return e;
       },
       signatureBad},
      {"wrong key", [&] { return testenv::PackageEntries(PackageSpec{}, dir.sub("other.pem")); }, signatureBad},
      {"unsigned",
       [] {
         auto e = entries();
         std::erase_if(e, [](const ZipEntry& z) { return z.name == "manifest.sig"; });
         return e;
       },
       "manifest.sig fehlt – Paket ist nicht signiert"},
      {"no manifest", [] { return std::vector<ZipEntry>{{"payload/bin/kovra-amd64", "x"}}; }, "manifest.json fehlt"},
      {"other program", [&] { return entries(otherName); }, "Paket ist für \"anderes\", nicht für \"kovra\""},
      {"listed file missing",
       [&] {
         auto e = entries(twoFiles);
         std::erase_if(e, [](const ZipEntry& z) { return z.name == "payload/lib/data.bin"; });
         return e;
       },
       "Datei lib/data.bin fehlt im Paket"},
      {"digest in capitals",
       [] {
         PackageSpec s;
         std::string manifest = testenv::ManifestJSON(s);
         size_t at = manifest.find("\"sha256\":\"") + 10;
         for (size_t i = at; i < at + 64; ++i) manifest[i] = static_cast<char>(std::toupper(manifest[i]));
         return std::vector<ZipEntry>{{"manifest.json", manifest},
                                      {"manifest.sig", testenv::SignEd25519(testenv::TestUpdateKey(), manifest)},
                                      {"payload/bin/kovra-amd64", s.files[0].second}};
       },
       "Prüfsumme von bin/kovra-amd64 stimmt nicht"},
      {"oversized manifest",
       [] {
         PackageSpec s;
         s.notes = std::string((1 << 20) + 10, 'n');
         return entries(s);
       },
       "manifest.json ist zu groß"},
      {"oversized signature",
       [] {
         auto e = entries();
         find(e, "manifest.sig")->data += std::string(1 << 20, ' ');
         return e;
       },
       "manifest.sig ist zu groß"},
      {"second entry of a name does not count",
       [] {
         auto e = entries();
         e.insert(e.begin(), ZipEntry{"payload/bin/kovra-amd64", "zuerst"});
         return e;
       },
       "Prüfsumme von bin/kovra-amd64 stimmt nicht"},
  };
  for (const auto& c : cases) {
    testenv::WriteZip(dir.sub("p.zip"), c.make());
    EXPECT_EQ(inspectError(dir.sub("p.zip")), c.error) << c.what;
  }

  testenv::WriteText(dir.sub("kein.zip"), "PK das ist kein Archiv");
  EXPECT_EQ(inspectError(dir.sub("kein.zip")), "keine gültige ZIP-Datei");
  EXPECT_EQ(inspectError(dir.sub("fehlt.zip")), "keine gültige ZIP-Datei");
}

TEST(Inspect, TrailingNewlineInSignatureAndUnlistedEntriesPass) {
  testenv::TempDir dir;
  auto e = entries();
  find(e, "manifest.sig")->data += "\n";
  e.push_back({"payload/unlisted", "egal"});
  e.push_back({"README", "egal"});
  testenv::WriteZip(dir.sub("p.zip"), e);
  EXPECT_EQ(inspectError(dir.sub("p.zip")), "");
}

TEST(Inspect, BuildWithoutUsableKeySaysSo) {
  testenv::TempDir dir;
  testenv::WritePackage(dir.sub("p.zip"), PackageSpec{});
  auto m = update::InspectWithKey(dir.sub("p.zip"), "");
  EXPECT_EQ(m.err.text(), "in diesem Build ist kein Update-Schlüssel hinterlegt");
}

TEST(Check, LevelsAgainstTheRunningBuild) {
  // The running build is level 32.
  struct Case {
    std::string type;
    int64_t level, requiresLevel;
    std::string error;
  } cases[] = {
      {"update", 32, 31, "Stand 32 (Version 1.0) ist bereits installiert"},
      {"full", 30, 0, "Stand 30 (Version 1.0) ist bereits installiert"},
      {"update", 34, 33, "dieses Update braucht Stand 33, installiert ist Stand 32 – bitte update-33 zuerst einspielen"},
      {"full", 40, 0, ""},
      {"update", 33, 32, ""},
      {"update", 35, 32, ""},  // only requires_level counts
      {"Update", 34, 33, ""},  // only the exact type "update" asks for a level
  };
  for (const auto& c : cases) {
    update::Manifest m;
    m.Type = c.type;
    m.Version = "1.0";
    m.Level = c.level;
    m.RequiresLevel = c.requiresLevel;
    base::Error e = update::Check(m);
    EXPECT_EQ(e ? e.text() : "", c.error) << c.type << " " << c.level;
  }
}

TEST(PackageName, TheAgentsRule) {
  for (const std::string& ok : std::vector<std::string>{"update-33.zip", "a.zip", "Mein_Update__1_.zip", std::string(120, 'x') + ".zip"}) {
    EXPECT_TRUE(update::ValidPackageName(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{".zip", "update-33.ZIP", "a b.zip", "../a.zip", std::string(121, 'x') + ".zip"}) {
    EXPECT_FALSE(update::ValidPackageName(bad)) << bad;
  }
}

}  // namespace
