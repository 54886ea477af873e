// Restores and part downloads in test mode: the folder part is unpacked
// and swapped for real under PANEL_WWW, every database counts as existing.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <limits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/runner.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/times.h"
#include "hosting/hostagent/backup/archive_part.h"
#include "hosting/hostagent/backup/backup_create.h"
#include "hosting/hostagent/backup/backup_paths.h"
#include "hosting/hostagent/backup/backup_restore.h"
#include "support/crafted_tar.h"
#include "support/data_map.h"
#include "support/gzip_text.h"
#include "support/tar_fixture.h"
#include "support/testenv.h"
#include "support/text_writer.h"
#include "tar_members.h"
#include "test_mode_env.h"

namespace {

using backup_test::ReadMembers;
using testenv::TarEntry;

using LogBuf = testenv::TextWriter;

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  auto r = base::RunProcess("find", {dir, "-mindepth", "1", "-maxdepth", "1", "-printf", "%f\n"});
  for (const auto& n : base::Split(base::TrimSpace(r.output), "\n")) {
    if (!n.empty()) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Error extractTo(const std::string& archive, const std::string& part, const std::string& out) {
  const int in = ::open(archive.c_str(), O_RDONLY);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  base::Error e = hostagent::extractPart(in, fd, part);
  ::close(in);
  ::close(fd);
  return e;
}

class BackupRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    backup_test::EnterTestMode(dir);
    site = dir.sub("www/a.example");
    for (const char* d : {"public/sub", "logs", "tmp"}) ASSERT_FALSE(base::MkdirAll(site + "/" + d, 0755));
    testenv::WriteText(site + "/public/index.php", "alt");
    testenv::WriteText(site + "/public/sub/b.txt", "b", 0640);
    testenv::WriteText(site + "/logs/access.log", "log vorher");
    ASSERT_FALSE(base::MkdirAll(hostagent::backupDir("a.example"), 0700));
  }
  void TearDown() override {
    backup_test::LeaveTestMode();
  }
  std::string backup(bool files, std::vector<std::string> dbs) {
    LogBuf log;
    hostagent::BackupOptions opts;
    opts.retention = {30, 0, 0, 0};
    auto r = hostagent::backupCreate(&log, "a.example", files, dbs, true, opts);
    EXPECT_FALSE(r.err) << r.err.text();
    return r.value.file;
  }
  std::string place(const std::string& name, const std::string& bytes) {
    testenv::WriteText(hostagent::backupDir("a.example") + "/" + name, bytes, 0600);
    return name;
  }
  testenv::TempDir dir;
  std::string site;
};

// Small files in many folders, enough to keep the writers busy while the
// members around them are read.
void addFiller(std::vector<TarEntry>& members, const std::string& tag, int count) {
  for (int i = 0; i < count; ++i) {
    members.push_back({"files/public/" + tag + std::to_string(i % 20) + "/f" + std::to_string(i), std::string(300 + i % 900, 'a' + i % 26)});
  }
}

TEST(RestoreRules, SafeRelAndRestoreEntry) {
  struct Case {
    const char* member;
    bool ok;
    const char* rel;
  } rels[] = {{"files/public/a", true, "files/public/a"}, {"/files//public/./a/", true, "files/public/a"},
              {"files/public/../../x", false, ""},        {"a..b", false, ""},
              {"/", false, ""},                           {"./", false, ""}};
  for (const auto& c : rels) {
    const auto r = hostagent::safeRel(c.member);
    EXPECT_EQ(r.ok, c.ok) << c.member;
    if (c.ok) {
      EXPECT_EQ(r.rel, c.rel) << c.member;
    }
  }
  for (const char* yes : {"files/public/x", "files/extra", "files/.htaccess"}) EXPECT_TRUE(hostagent::restoreEntry(yes)) << yes;
  for (const char* no : {"files/logs/a", "files/logs", "files/tmp/x", "files/.restore-1/x", "files/alt-vor-wiederherstellung/x",
                         "files/"}) {
    EXPECT_FALSE(hostagent::restoreEntry(no)) << no;
  }
}

TEST_F(BackupRestore, FilesAndDatabasesComeBackAndThePreviousStateIsKept) {
  const std::string file = backup(true, {"shop"});
  testenv::WriteText(site + "/public/index.php", "neu");
  testenv::WriteText(site + "/public/new.txt", "nach der Sicherung");
  ::unlink((site + "/public/sub/b.txt").c_str());
  testenv::WriteText(site + "/logs/access.log", "log nachher");
  testenv::WriteText(site + "/later.txt", "bleibt");

  LogBuf log;
  ASSERT_FALSE(hostagent::backupRestore(&log, "a.example", file, true, true));
  EXPECT_EQ(testenv::ReadText(site + "/public/index.php"), "alt");
  EXPECT_EQ(testenv::ReadText(site + "/public/sub/b.txt"), "b");
  EXPECT_FALSE(base::FileExists(site + "/public/new.txt"));
  EXPECT_EQ(testenv::ReadText(site + "/logs/access.log"), "log nachher");  // never restored
  EXPECT_EQ(testenv::ReadText(site + "/later.txt"), "bleibt");
  struct stat st;
  ASSERT_EQ(::stat((site + "/public/sub/b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const auto top = entriesOf(site);
  ASSERT_EQ(top.size(), 5u) << base::Join(top, ",");  // later.txt logs public tmp vor-…
  const std::string prev = top[4];
  EXPECT_EQ(prev.rfind("vor-wiederherstellung-", 0), 0u) << prev;
  EXPECT_EQ(testenv::ReadText(site + "/" + prev + "/public/new.txt"), "nach der Sicherung");
  ASSERT_EQ(::stat((site + "/" + prev).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(log.text, "Spiele Datenbank shop zurück …\n2 Dateien wiederhergestellt. Der vorherige Stand liegt in " + prev +
                          " (nur für root lesbar) – nach Prüfung bitte löschen.\n");
}

TEST_F(BackupRestore, DatabasesOnlyLeaveTheSiteAlone) {
  const std::string file = backup(true, {"shop"});
  testenv::WriteText(site + "/public/index.php", "neu");
  LogBuf log;
  ASSERT_FALSE(hostagent::backupRestore(&log, "a.example", file, false, true));
  EXPECT_EQ(testenv::ReadText(site + "/public/index.php"), "neu");
  EXPECT_EQ(entriesOf(site), (std::vector<std::string>{"logs", "public", "tmp"}));
  EXPECT_EQ(log.text, "Spiele Datenbank shop zurück …\n");
}

TEST_F(BackupRestore, FilesFromAnArchiveWithoutFilesFailAfterTheDatabases) {
  const std::string file = backup(false, {"shop"});
  LogBuf log;
  EXPECT_EQ(hostagent::backupRestore(&log, "a.example", file, true, true).text(), "die Sicherung enthält keine Dateien");
  EXPECT_EQ(log.text, "Spiele Datenbank shop zurück …\n");
  EXPECT_EQ(entriesOf(site), (std::vector<std::string>{"logs", "public", "tmp"}));
}

TEST_F(BackupRestore, HostileMembersStayInsideTheStagingFolder) {
  ASSERT_FALSE(base::MkdirAll(dir.sub("outside"), 0755));
  const std::string outside = dir.sub("outside");
  const std::string file = place("a.example-20240102-030405.tar.gz",
                                 testenv::TarGz({
                                     {"files/public/", "", TarEntry::Folder},
                                     {"files/public/ok.txt", "ok"},
                                     {"files/public/../../../outside/dotdot", "x"},
                                     {"files/public/out", "", TarEntry::Symlink, outside},
                                     {"files/public/out/abs", "x"},
                                     {"files/public/up", "", TarEntry::Symlink, "../../../outside"},
                                     {"files/public/up/rel", "x"},
                                     {"files/public/d", "", TarEntry::Symlink, "sub"},
                                     {"files/public/d/through", "x"},
                                     {"files/public/sub/", "", TarEntry::Folder},
                                     {"files/public/near", "", TarEntry::Symlink, "sub/../ok.txt"},
                                     {"files/logs/evil", "x"},
                                     {"files/tmp/evil", "x"},
                                     {"db/Bad.sql", "x"},
                                     testenv::ManifestEntry(),
                                 }));
  LogBuf log;
  ASSERT_FALSE(hostagent::backupRestore(&log, "a.example", file, true, true));
  // Links come back with their targets, also those that leave the site;
  // nothing is written through one.
  EXPECT_TRUE(entriesOf(outside).empty()) << base::Join(entriesOf(outside), ",");
  EXPECT_EQ(entriesOf(site + "/public"), (std::vector<std::string>{"d", "near", "ok.txt", "out", "sub", "up"}));
  EXPECT_TRUE(entriesOf(site + "/public/sub").empty());
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"out", outside}, {"up", "../../../outside"}, {"d", "sub"}, {"near", "sub/../ok.txt"}}) {
    char target[4096] = {};
    EXPECT_GT(::readlink((site + "/public/" + name).c_str(), target, sizeof target - 1), 0) << name;
    EXPECT_EQ(target, want) << name;
  }
  EXPECT_EQ(testenv::ReadText(site + "/logs/access.log"), "log vorher");
  EXPECT_FALSE(base::FileExists(site + "/tmp/evil"));
  EXPECT_EQ(log.text.find("Datenbank"), std::string::npos);
}

// A link in place of a folder at the site's top level (the document root
// made to point at another site, say) is left out and the log says so;
// what the archive holds below that name comes back as a real folder, and
// nothing reaches the link's target.
TEST_F(BackupRestore, ALinkAtTheSitesTopLevelIsLeftOut) {
  ASSERT_FALSE(base::MkdirAll(dir.sub("www/other.example/public"), 0755));
  const std::string other = dir.sub("www/other.example/public");
  for (const std::string top : {"public", "public/", "private"}) {
    SCOPED_TRACE(top);
    const std::string file = place("a.example-20240102-030405.tar.gz",
                                   testenv::TarGz({
                                       {"files/" + top, "", TarEntry::Symlink, other},
                                       {"files/public/index.php", "neu"},
                                       testenv::ManifestEntry(),
                                   }));
    LogBuf log;
    ASSERT_FALSE(hostagent::backupRestore(&log, "a.example", file, true, false)) << log.text;
    const std::string name = top.substr(0, top.find('/'));
    EXPECT_EQ(log.text.rfind("Hinweis: " + name + " ist in der Sicherung eine Verknüpfung – nicht wiederhergestellt.\n", 0),
              0u) << log.text;
    struct stat st;
    ASSERT_EQ(::lstat((site + "/public").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(testenv::ReadText(site + "/public/index.php"), "neu");
    EXPECT_NE(::lstat((site + "/private").c_str(), &st), 0);
    EXPECT_TRUE(entriesOf(other).empty());
  }
}

// A link the file system refuses (its target longer than any path) is left
// out and the log says so; the rest of the restore goes on and succeeds.
TEST_F(BackupRestore, LinksThatCannotBeMadeAreNamedInTheLog) {
  const std::string tooLong(5000, 'z');
  const std::string file = place("a.example-20240102-030405.tar.gz",
                                 testenv::TarGz({
                                     {"files/public/", "", TarEntry::Folder},
                                     {"files/public/first", "", TarEntry::Symlink, tooLong},
                                     {"files/public/ok", "", TarEntry::Symlink, "ok.txt"},
                                     {"files/public/ok.txt", "ok"},
                                     {"files/public/second", "", TarEntry::Symlink, tooLong},
                                     testenv::ManifestEntry(),
                                 }));
  LogBuf log;
  ASSERT_FALSE(hostagent::backupRestore(&log, "a.example", file, true, false)) << log.text;
  EXPECT_EQ(entriesOf(site + "/public"), (std::vector<std::string>{"ok", "ok.txt"}));
  EXPECT_EQ(testenv::ReadText(site + "/public/ok"), "ok");
  EXPECT_EQ(log.text.rfind("Hinweis: Verknüpfung public/first nicht wiederhergestellt: Name ist zu lang (und 1 weitere).\n"
                           "1 Dateien wiederhergestellt.",
                           0),
            0u)
      << log.text;
}

// Later members at a path, or below it, come out as when the members are
// written one by one in archive order, though the small files are written
// side by side.
TEST_F(BackupRestore, MembersComeOutAsInArchiveOrder) {
  std::vector<TarEntry> members = {{"files/public/", "", TarEntry::Folder}, {"files/public/dup.txt", "eins"}};
  addFiller(members, "a", 400);
  members.push_back({"files/public/dup.txt", "zwei"});
  members.push_back({"files/public/file", "Datei"});
  members.push_back({"files/public/file/below", "darunter"});  // a file stands on the way
  members.push_back({"files/public/notdir", "Datei"});
  members.push_back({"files/public/notdir/", "", TarEntry::Folder});  // stays a file
  members.push_back({"files/public/notlink", "Datei"});
  members.push_back({"files/public/notlink", "", TarEntry::Symlink, "dup.txt"});  // stays a file
  members.push_back({"files/public/link", "", TarEntry::Symlink, "dup.txt"});
  members.push_back({"files/public/link", "durch den Link"});  // never through it
  addFiller(members, "b", 400);
  members.push_back({"files/public/dup.txt", "drei", TarEntry::File, "", 0600});
  members.push_back(testenv::ManifestEntry());
  const std::string file = place("a.example-20240102-030405.tar.gz", testenv::TarGz(members));
  LogBuf log;
  ASSERT_FALSE(hostagent::backupRestore(&log, "a.example", file, true, false));
  EXPECT_EQ(testenv::ReadText(site + "/public/dup.txt"), "drei");
  struct stat st;
  ASSERT_EQ(::stat((site + "/public/dup.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* name : {"file", "notdir", "notlink"}) {
    ASSERT_EQ(::lstat((site + "/public/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(testenv::ReadText(site + "/public/" + name), "Datei") << name;
  }
  ASSERT_EQ(::lstat((site + "/public/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testenv::ReadText(site + "/public/a7/f7"), std::string(307, 'h'));
  EXPECT_EQ(log.text.rfind("806 Dateien wiederhergestellt.", 0), 0u) << log.text;
}

// More than the reader holds at once and than the unpacker hands on in one
// block, small files and one that the reading thread writes itself.
TEST_F(BackupRestore, ManyFilesComeBackWhole) {
  std::vector<TarEntry> members;
  std::string big;
  for (uint32_t x = 7; big.size() < 600000;) big.push_back(static_cast<char>((x = x * 1664525 + 1013904223) >> 24));
  for (int i = 0; i < 3000; ++i) {
    std::string content = "Datei " + std::to_string(i) + " ";
    content.append(static_cast<size_t>(i % 2500), static_cast<char>('a' + i % 26));
    members.push_back({"files/public/d" + std::to_string(i / 100) + "/f" + std::to_string(i), content,
                       TarEntry::File, "", i % 3 == 0 ? 0640 : 0644});
    if (i == 1500) members.push_back({"files/public/big.bin", big});
  }
  std::vector<TarEntry> archived = members;
  archived.push_back(testenv::ManifestEntry());
  const std::string file = place("a.example-20240102-030405.tar.gz", testenv::TarGz(archived));
  LogBuf log;
  ASSERT_FALSE(hostagent::backupRestore(&log, "a.example", file, true, false));
  EXPECT_EQ(log.text.rfind("3001 Dateien wiederhergestellt.", 0), 0u) << log.text;
  EXPECT_EQ(testenv::ReadText(site + "/public/big.bin"), big);
  int wrong = 0;
  for (const auto& m : members) {
    const std::string path = site + "/" + m.name.substr(6);
    struct stat st;
    if (testenv::ReadText(path) != m.content || ::stat(path.c_str(), &st) != 0 ||
        (st.st_mode & 0777) != static_cast<mode_t>(m.perm)) {
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Of two members that fail, the one first in the archive is reported, also
// when the later one, written by the reading thread, fails first.
TEST_F(BackupRestore, TheFirstFailureInArchiveOrderIsReported) {
  std::vector<TarEntry> members = {{"files/public/", "", TarEntry::Folder}};
  addFiller(members, "a", 200);
  members.push_back({"files/public/d1/", "", TarEntry::Folder});
  members.push_back({"files/public/d2/", "", TarEntry::Folder});
  members.push_back({"files/public/d1", "klein"});
  members.push_back({"files/public/d2", std::string(200000, 'x')});
  addFiller(members, "b", 200);
  const std::string file = place("a.example-20240102-030405.tar.gz", testenv::TarGz(members));
  LogBuf log;
  const base::Error err = hostagent::backupRestore(&log, "a.example", file, true, false);
  // Named by the path it would have had in the site, never the staging folder's.
  EXPECT_EQ(err.text(), site + "/public/d1 lässt sich nicht schreiben: dort steht ein Ordner");
  EXPECT_EQ(entriesOf(site), (std::vector<std::string>{"logs", "public", "tmp"}));  // staging gone
  EXPECT_EQ(testenv::ReadText(site + "/public/index.php"), "alt");
}

TEST_F(BackupRestore, Refusals) {
  const std::string good = backup(true, {});
  // The other site has backups of its own, so a foreign name is refused as
  // such and not for a missing folder.
  ASSERT_FALSE(base::MkdirAll(hostagent::backupDir("b.example"), 0700));
  testenv::WriteText(hostagent::backupDir("b.example") + "/x", "");
  const std::string notGzip = place("a.example-20200101-000000.tar.gz", "kein Archiv");
  // Content that does not compress, so that half of the stream is cut off.
  std::string noise;
  for (uint32_t x = 1; noise.size() < 300000;) noise.push_back(static_cast<char>((x = x * 1664525 + 1013904223) >> 24));
  std::string cut = testenv::TarGz({{"files/public/", "", TarEntry::Folder}, {"files/public/big", noise}});
  cut.resize(cut.size() / 2);
  const std::string broken = place("a.example-20200101-000001.tar.gz", cut);
  std::vector<TarEntry> many;
  addFiller(many, "a", 2000);
  std::string cutMany = testenv::TarGz(many);
  cutMany.resize(cutMany.size() * 2 / 3);
  const std::string brokenMany = place("a.example-20200101-000002.tar.gz", cutMany);
  const std::string plainTar = place("a.example-20200101-000003.tar.gz", "");
  const std::string gz = place("a.example-20200101-000004.tar.gz", testenv::TarGz({{"files/public/x", "x"}}));
  testenv::WriteText(hostagent::backupDir("a.example") + "/" + plainTar,
                     testenv::GunzipFile(hostagent::backupDir("a.example") + "/" + gz), 0600);
  struct Case {
    std::string domain, file;
    const char* error;
  } cases[] = {
      {"a.example", "a.example-2024.tar.gz", "ungültige Sicherung"},
      {"b.example", good, "ungültige Sicherung"},
      {"a.example", "a.example-20000101-000000.tar.gz", "Sicherung nicht gefunden"},
      {"a.example", notGzip, "Archiv ist beschädigt"},
      {"a.example", plainTar, "Archiv ist beschädigt"},
  };
  LogBuf log;
  for (const auto& c : cases) EXPECT_EQ(hostagent::backupRestore(&log, c.domain, c.file, true, true).text(), c.error) << c.file;
  for (const auto& cutOff : {broken, brokenMany}) {
    const base::Error damaged = hostagent::backupRestore(&log, "a.example", cutOff, true, false);
    EXPECT_EQ(damaged.text().rfind("Archiv ist beschädigt: ", 0), 0u) << cutOff << ": " << damaged.text();
  }
  EXPECT_EQ(entriesOf(site), (std::vector<std::string>{"logs", "public", "tmp"}));  // staging gone
}

TEST_F(BackupRestore, PartsForDownload) {
  ASSERT_EQ(::symlink("index.php", (site + "/public/link").c_str()), 0);
  const std::string file = backup(true, {"shop"});
  const std::string archive = hostagent::backupDir("a.example") + "/" + file;
  auto extract = [&](const std::string& part, const std::string& out) { return extractTo(archive, part, out); };
  ASSERT_FALSE(extract("files", dir.sub("files.tar.gz")));
  const auto files = ReadMembers(dir.sub("files.tar.gz"));
  ASSERT_EQ(files.error, "");
  EXPECT_EQ(files.names(), (std::vector<std::string>{"logs/", "logs/access.log", "public/", "public/index.php",
                                                      "public/link", "public/sub/", "public/sub/b.txt"}));
  EXPECT_EQ(files.find("public/link")->link, "index.php");
  EXPECT_EQ(files.find("public/sub/b.txt")->perm, 0640u);
  EXPECT_EQ(files.find("public/index.php")->content, "alt");

  ASSERT_FALSE(extract("db:shop", dir.sub("shop.sql.gz")));
  const auto dump = ReadMembers(dir.sub("shop.sql.gz"), true);
  ASSERT_EQ(dump.list.size(), 1u);
  EXPECT_EQ(dump.list[0].content, "-- Testmodus: Dump von shop\n");

  EXPECT_EQ(extract("db:other", dir.sub("o.gz")).text(), "dieser Teil ist in der Sicherung nicht enthalten");
  testenv::WriteText(dir.sub("junk"), "junk");
  const int in = ::open(dir.sub("junk").c_str(), O_RDONLY);
  const int out = ::open(dir.sub("j.gz").c_str(), O_WRONLY | O_CREAT, 0600);
  EXPECT_EQ(hostagent::extractPart(in, out, "files").text(), "Archiv ist beschädigt");
  ::close(in);
  ::close(out);
}

}  // namespace

namespace {

// A site user's `truncate -s` file: its holes are neither read into the
// archive or the download nor written out by the restore.
TEST_F(BackupRestore, FilesWithHolesKeepThemInTheArchiveTheDownloadAndTheRestore) {
  constexpr int64_t kLength = int64_t{8} << 30;
  const std::string disk = site + "/public/disk.img", holes = site + "/public/leer.img";
  std::string pattern;
  for (int i = 0; i < 70000; ++i) pattern.push_back(static_cast<char>('a' + i % 23));
  {
    const int fd = ::open(disk.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "Anfang", 6, 0), 6);
    ASSERT_EQ(::pwrite(fd, pattern.data(), pattern.size(), (int64_t{3} << 30) + 5), static_cast<ssize_t>(pattern.size()));
    ASSERT_EQ(::pwrite(fd, "Ende", 4, kLength - 4), 4);
    ::close(fd);
    testenv::WriteText(holes, "");
    ASSERT_EQ(::truncate(holes.c_str(), int64_t{1} << 30), 0);
  }
  const testenv::DataMap before = testenv::ReadDataMap(disk);
  if (before.onDisk > (1 << 20)) GTEST_SKIP() << "the file system here keeps no holes";
  ASSERT_EQ(before.regions.size(), 3u);

  const std::string file = backup(true, {});
  const std::string archive = hostagent::backupDir("a.example") + "/" + file;
  ASSERT_FALSE(extractTo(archive, "files", dir.sub("files.tar.gz")));
  // The archive and the download of its folder part.
  for (const auto& [tar, prefix] : {std::pair{archive, "files/"}, std::pair{dir.sub("files.tar.gz"), ""}}) {
    SCOPED_TRACE(tar);
    ASSERT_LT(testenv::ReadDataMap(tar).onDisk, 1 << 20);  // before its members are read into memory
    const auto members = ReadMembers(tar);
    ASSERT_EQ(members.error, "");
    const auto* stored = members.find(prefix + std::string("public/disk.img"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size, kLength);
    EXPECT_EQ(stored->regions, before.regions);
    EXPECT_TRUE(stored->content == before.data);
    const auto* empty = members.find(prefix + std::string("public/leer.img"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size, int64_t{1} << 30);
    EXPECT_EQ(empty->content, std::string(1, '\0'));  // the one region the format needs
  }

  ASSERT_EQ(::unlink(disk.c_str()), 0);
  ASSERT_EQ(::truncate(holes.c_str(), 0), 0);
  LogBuf log;
  ASSERT_FALSE(hostagent::backupRestore(&log, "a.example", file, true, false)) << log.text;
  const testenv::DataMap after = testenv::ReadDataMap(disk);
  EXPECT_EQ(after.length, kLength);
  EXPECT_LT(after.onDisk, 1 << 20);
  EXPECT_EQ(after.regions, before.regions);
  EXPECT_TRUE(after.data == before.data);
  struct stat st;
  ASSERT_EQ(::stat(disk.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const testenv::DataMap restoredHoles = testenv::ReadDataMap(holes);
  EXPECT_EQ(restoredHoles.length, int64_t{1} << 30);
  EXPECT_LE(restoredHoles.onDisk, 64 << 10);
}

// A script that restores twice in a row: a restore in the same second as
// earlier ones sets its previous state aside under the next free name.
TEST_F(BackupRestore, ARestoreInTheSameSecondAsOthersTakesTheNextFreeName) {
  const std::string file = backup(true, {});
  // Every second from now on for a while has had two restores already.
  const base::Time now = base::Time::Now();
  for (int s = -1; s < 60; ++s) {
    const std::string taken = "/vor-wiederherstellung-" + now.Add(std::chrono::seconds(s)).Local().Format("%Y%m%d-%H%M%S");
    ASSERT_FALSE(base::MkdirAll(site + taken, 0700));
    ASSERT_FALSE(base::MkdirAll(site + taken + "-2", 0700));
  }
  testenv::WriteText(site + "/public/index.php", "neu");
  LogBuf log;
  ASSERT_FALSE(hostagent::backupRestore(&log, "a.example", file, true, false)) << log.text;
  const size_t at = log.text.find("Der vorherige Stand liegt in vor-wiederherstellung-");
  ASSERT_NE(at, std::string::npos) << log.text;
  const size_t from = at + std::string_view("Der vorherige Stand liegt in ").size();
  const std::string name = log.text.substr(from, log.text.find(' ', from) - from);
  EXPECT_TRUE(name.ends_with("-3")) << name;
  EXPECT_EQ(testenv::ReadText(site + "/" + name + "/public/index.php"), "neu");
  EXPECT_EQ(testenv::ReadText(site + "/public/index.php"), "alt");
}

}  // namespace

namespace {

constexpr int64_t kNear63 = std::numeric_limits<int64_t>::max();

// An archive of a folder, a file and then the member given, as a backup
// copied back from elsewhere could be.
std::string craftedArchive(const std::string& member) {
  return testenv::Gzip(testenv::TarMember("files/public/", '5', "", 0755) +
                       testenv::TarMember("files/public/index.php", '0', "neu") + member + testenv::TarManifest() +
                       testenv::TarEnd());
}

// Maps whose blocks the tar library hands out though its header of the
// member keeps none of them: each is refused before a byte of it is
// written, in the restore and in the download of the folder part alike.
TEST_F(BackupRestore, DataBlocksTheHeaderDoesNotDeclareAreRefused) {
  struct Case {
    const char* label;
    int64_t size;
    std::vector<std::pair<int64_t, int64_t>> map;
    const char* why;
  } cases[] = {
      {"past the length", 200 << 10, {{0, 4096}, {300000, 4 << 20}},
       "Daten ab Byte 300000 liegen hinter dem Ende der Datei (204800 Bytes)"},
      // Small enough to be held in memory once the library dropped its map.
      {"the only region past a small file's length", 64 << 10, {{300000, 8192}},
       "Daten ab Byte 300000 liegen hinter dem Ende der Datei (65536 Bytes)"},
      {"overlapping", 1 << 20, {{0, 8192}, {4096, 8192}},
       "Daten ab Byte 4096 überlappen die vorigen oder stehen vor ihnen (bis Byte 8192)"},
      {"out of order", 1 << 20, {{500000, 4096}, {0, 4096}},
       "Daten ab Byte 0 überlappen die vorigen oder stehen vor ihnen (bis Byte 504096)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int64_t stored = 0;
    for (const auto& [offset, length] : c.map) stored += length;
    const std::string name = "a.example-20240102-0304" + std::to_string(10 + n++) + ".tar.gz";
    place(name, craftedArchive(testenv::SparseMember("files/public/x.bin", c.size, c.map,
                                                     std::string(static_cast<size_t>(stored), 'z'))));
    const std::string want = std::string("Archiv ist beschädigt: files/public/x.bin: ") + c.why;
    LogBuf log;
    EXPECT_EQ(hostagent::backupRestore(&log, "a.example", name, true, false).text(), want);
    EXPECT_EQ(log.text, "");
    EXPECT_EQ(entriesOf(site), (std::vector<std::string>{"logs", "public", "tmp"}));  // staging gone
    EXPECT_EQ(entriesOf(site + "/public"), (std::vector<std::string>{"index.php", "sub"}));
    EXPECT_EQ(testenv::ReadText(site + "/public/index.php"), "alt");
    EXPECT_EQ(extractTo(hostagent::backupDir("a.example") + "/" + name, "files", dir.sub("files.tar.gz")).text(), want);
  }
}

// A map that declares nearly 2^63 bytes of data while its member stores
// 4096 is refused as damaged before anything of it is counted or written.
TEST_F(BackupRestore, AMapDeclaringMoreDataThanItsMemberStoresIsRefusedUnwritten) {
  const std::string name = place("a.example-20240102-030405.tar.gz",
                                 craftedArchive(testenv::SparseMember("files/public/riesig.bin", kNear63,
                                                                      {{4096, kNear63 - 4096}}, std::string(4096, 'r'))));
  LogBuf log;
  EXPECT_EQ(hostagent::backupRestore(&log, "a.example", name, true, false).text(),
            "Archiv ist beschädigt: Datei files/public/riesig.bin: gespeichert sind 4096 Bytes Daten, ihre "
            "Datenbereiche umfassen 9223372036854771711 Bytes");
  EXPECT_EQ(entriesOf(site), (std::vector<std::string>{"logs", "public", "tmp"}));
  EXPECT_EQ(testenv::ReadText(site + "/public/index.php"), "alt");
}

// Writes the file system refuses are told in German and by the path the
// file has in the site. A file size limit makes them fail the same way on
// every file system: for a file the reading thread writes, one a writer
// thread writes, and one whose only region ends near 2^63 (its space
// counted right, so it is written and meets the limit).
TEST_F(BackupRestore, WritesThatFailAreToldInGermanWithTheSitePath) {
  struct Case {
    const char* file;
    std::string member;
  } cases[] = {
      {"gross.bin", testenv::TarMember("files/public/gross.bin", '0', std::string(1 << 20, 'g'))},
      {"klein.txt", testenv::TarMember("files/public/klein.txt", '0', std::string(100 << 10, 'k'))},
      {"hugelen.bin", testenv::SparseMember("files/public/hugelen.bin", kNear63, {{kNear63 - 8191, 4196}},
                                            std::string(4196, 'h'))},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string name = place("a.example-20240102-0304" + std::to_string(10 + n++) + ".tar.gz",
                                   craftedArchive(c.member));
    struct rlimit before;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = 64 << 10;
    // Past the limit a write fails with EFBIG instead of ending the process.
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    LogBuf log;
    const base::Error err = hostagent::backupRestore(&log, "a.example", name, true, false);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, oldSignal);
    EXPECT_EQ(err.text(), site + "/public/" + c.file + " lässt sich nicht schreiben: Datei zu groß");
    EXPECT_EQ(entriesOf(site), (std::vector<std::string>{"logs", "public", "tmp"}));
    EXPECT_EQ(testenv::ReadText(site + "/public/index.php"), "alt");
  }
}

}  // namespace

namespace {

using testenv::TarManifest;
using testenv::TarMember;

const std::string kFolderPart =
    TarMember("files/public/", '5', "", 0755) + TarMember("files/public/index.php", '0', "neu");
const std::string kDump = TarMember("db/shop.sql", '0', "CREATE TABLE t (i INT);\n", 0600);

// An archive cut off after one of its members reads as if it ended there
// (an upload cut short, a copy that stopped, a full disk on the target).
// A files restore swaps nothing in, a restore of the databases imports the
// dumps it holds and says what it did not do, and neither download hands
// out a part as if it were whole.
TEST_F(BackupRestore, AnArchiveCutOffAfterAMemberIsIncomplete) {
  const std::string noManifest = "es endet nach db/shop.sql, die Angaben der Sicherung (backup.json) fehlen";
  struct Case {
    const char* what;
    std::string stream;
    std::string why;
    bool dump;  // the dump is in the part that is left
  } cases[] = {
      {"after the folder part", kFolderPart,
       "es endet nach files/public/index.php, die Angaben der Sicherung (backup.json) fehlen", false},
      {"after the dump", kFolderPart + kDump, noManifest, true},
      {"with an end mark but no manifest", kFolderPart + kDump + testenv::TarEnd(), noManifest, true},
      {"after the manifest, without the end mark", kFolderPart + kDump + TarManifest(),
       "nach backup.json fehlt seine Endmarke", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = place("a.example-20240102-0304" + std::to_string(10 + n++) + ".tar.gz",
                                   testenv::Gzip(c.stream));
    const std::string incomplete = "Archiv ist unvollständig: " + c.why;
    LogBuf log;
    EXPECT_EQ(hostagent::backupRestore(&log, "a.example", name, true, true).text(),
              incomplete + " – " +
                  (c.dump ? "die Dateien wurden nicht wiederhergestellt, zurückgespielt wurde nur shop"
                          : "nichts wurde wiederhergestellt"));
    EXPECT_EQ(entriesOf(site), (std::vector<std::string>{"logs", "public", "tmp"}));
    EXPECT_EQ(testenv::ReadText(site + "/public/index.php"), "alt");
    log.text.clear();
    EXPECT_EQ(hostagent::backupRestore(&log, "a.example", name, false, true).text(),
              incomplete + " – " + (c.dump ? "zurückgespielt wurde nur shop" : "keine Datenbank wurde zurückgespielt"));
    EXPECT_EQ(log.text, c.dump ? "Spiele Datenbank shop zurück …\n" : "");
    const std::string archive = hostagent::backupDir("a.example") + "/" + name;
    EXPECT_EQ(extractTo(archive, "files", dir.sub("files.tar.gz")).text(), incomplete);
    EXPECT_EQ(extractTo(archive, "db:shop", dir.sub("shop.sql.gz")).text(), incomplete);
  }
}

// A dump is checked as a file is before a byte of it reaches the client:
// one claiming 2^50 bytes with holes, which the tar library would hand out
// as zeros, all of them, or claiming them without holding them, is refused,
// and the work of the restore stays bounded by what the archive holds.
TEST_F(BackupRestore, DumpMembersAreCheckedAsFilesAre) {
  constexpr int64_t kHuge = int64_t{1} << 50;
  const std::string end = TarManifest() + testenv::TarEnd();
  struct Case {
    const char* what;
    std::string stream;
    std::string error;
    bool started;  // the import began
  } cases[] = {
      {"holes", testenv::SparseMember("db/shop.sql", kHuge, {{kHuge - 1, 1}}, "x") + end,
       "Archiv ist beschädigt: db/shop.sql: eine Datenbanksicherung hat keine Lücken", false},
      {"more than it holds", testenv::TarHeader({.name = "db/shop.sql", .size = kHuge}) + std::string(1024, 's'),
       "Archiv ist beschädigt: es bricht im Eintrag db/shop.sql ab", true},
      {"a link", TarMember({.name = "db/shop.sql", .type = '2', .link = "/etc/shadow"}, "") + end,
       "Archiv ist beschädigt: db/shop.sql: ist keine Datei", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = place("a.example-20240102-0304" + std::to_string(10 + n++) + ".tar.gz",
                                   testenv::Gzip(kFolderPart + c.stream, 1));
    LogBuf log;
    EXPECT_EQ(hostagent::backupRestore(&log, "a.example", name, false, true).text(), c.error);
    EXPECT_EQ(log.text, c.started ? "Spiele Datenbank shop zurück …\n" : "");
    EXPECT_EQ(extractTo(hostagent::backupDir("a.example") + "/" + name, "db:shop", dir.sub("shop.sql.gz")).text(),
              c.error);
  }
}

// An archive that breaks off is told in German with the member where it
// does, for a cut in its compressed bytes and in the tar stream inside.
TEST_F(BackupRestore, ArchivesThatBreakOffAreToldInGermanWhere) {
  std::string noise;
  for (uint32_t x = 3; noise.size() < 300000;) noise.push_back(static_cast<char>((x = x * 1664525 + 1013904223) >> 24));
  const std::string stream = kFolderPart + TarMember("files/public/big", '0', noise) + TarManifest() + testenv::TarEnd();
  const std::string gz = testenv::Gzip(stream);
  const size_t bigData = kFolderPart.size() + 512;  // where the content of files/public/big begins
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"compressed bytes cut", gz.substr(0, gz.size() / 2),
       "Archiv ist beschädigt: die komprimierten Daten brechen im Eintrag files/public/big ab"},
      {"tar stream cut in a member's data", testenv::Gzip(stream.substr(0, bigData + 100000)),
       "Archiv ist beschädigt: es bricht im Eintrag files/public/big ab"},
      {"tar stream cut in a header", testenv::Gzip(stream.substr(0, kFolderPart.size() + 300)),
       "Archiv ist beschädigt: es bricht im Kopf des Eintrags nach files/public/index.php ab"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = place("a.example-20240102-0304" + std::to_string(10 + n++) + ".tar.gz", c.bytes);
    LogBuf log;
    EXPECT_EQ(hostagent::backupRestore(&log, "a.example", name, true, false).text(), c.error);
    EXPECT_EQ(extractTo(hostagent::backupDir("a.example") + "/" + name, "files", dir.sub("files.tar.gz")).text(),
              c.error);
    EXPECT_EQ(entriesOf(site), (std::vector<std::string>{"logs", "public", "tmp"}));
    EXPECT_EQ(testenv::ReadText(site + "/public/index.php"), "alt");
  }
}

// Zeros inside the regions of a file with holes (holes that the backup
// joined to keep the map within what the restore takes) come back as
// holes: the restored file takes no more room than its data does, and it
// reads the same, to its exact length.
TEST_F(BackupRestore, ZerosInTheRegionsOfAFileWithHolesStayHoles) {
  constexpr int64_t kBlock = 4096, kLength = int64_t{1} << 20;
  const std::string first = std::string(kBlock, 'a') + std::string(3 * kBlock, '\0') + std::string(100, 'b') +
                            std::string(2 * kBlock - 100, '\0');
  const std::string last = "Ende" + std::string(6, '\0');
  const std::string name =
      place("a.example-20240102-030405.tar.gz",
            craftedArchive(testenv::SparseMember("files/public/lücken.bin", kLength,
                                                 {{0, static_cast<int64_t>(first.size())}, {kLength - 10, 10}},
                                                 first + last)));
  LogBuf log;
  ASSERT_FALSE(hostagent::backupRestore(&log, "a.example", name, true, false)) << log.text;
  const std::string path = site + "/public/lücken.bin";
  std::string want = first + std::string(static_cast<size_t>(kLength - 10) - first.size(), '\0') + last;
  EXPECT_TRUE(testenv::ReadText(path) == want);
  EXPECT_EQ(testenv::ReadDataMap(path).onDisk, 3 * kBlock);  // "a", "b" and the last block
}

}  // namespace
