// A site's archive in test mode: the real site folder under PANEL_WWW, the
// backup root under the data directory, placeholder dumps.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/runner.h"
#include "base/build_identity.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/version_line.h"
#include "hosting/hostagent/backup/backup_create.h"
#include "hosting/hostagent/backup/backup_list.h"
#include "hosting/hostagent/backup/backup_paths.h"
#include "hosting/hostagent/backup/parallel_gzip.h"
#include "hosting/hostagent/backup/tar_writer.h"
#include "hosting/hostagent/files/fm_walk.h"
#include "support/deep_tree.h"
#include "support/testenv.h"
#include "support/text_writer.h"
#include "tar_members.h"
#include "test_mode_env.h"

namespace {

using backup_test::ReadMembers;

// The names in a folder, sorted, each followed by a blank.
std::string listFolder(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

using LogBuf = testenv::TextWriter;

class BackupCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    backup_test::EnterTestMode(dir);
    site = dir.sub("www/a.example");
    for (const char* d : {"public/sub", "logs", "tmp", ".restore-20240101-000000", "vor-wiederherstellung-x", "extra"}) {
      ASSERT_FALSE(base::MkdirAll(site + "/" + d, 0755));
    }
    testenv::WriteText(site + "/public/index.php", "<?php echo 1;");
    testenv::WriteText(site + "/public/sub/b.txt", "b", 0640);
    testenv::WriteText(site + "/logs/access.log", "log");
    testenv::WriteText(site + "/tmp/t", "t");
    testenv::WriteText(site + "/.restore-20240101-000000/r", "r");
    testenv::WriteText(site + "/vor-wiederherstellung-x/v", "v");
    testenv::WriteText(site + "/top.txt", "top");
    testenv::WriteText(dir.sub("secret"), "geheim", 0600);
    ASSERT_EQ(::symlink(dir.sub("secret").c_str(), (site + "/public/leak").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", (site + "/etc-link").c_str()), 0);
    ASSERT_EQ(::mkfifo((site + "/public/pipe").c_str(), 0644), 0);
  }
  void TearDown() override {
    backup_test::LeaveTestMode();
  }
  base::Result<hostagent::BackupMeta> create(bool files, std::optional<std::vector<std::string>> dbs, bool logs,
                                              LogBuf& log) {
    hostagent::BackupOptions opts;
    opts.retention = {7, 0, 0, 0};
    opts.kind = "manuell";
    return hostagent::backupCreate(&log, "a.example", files, dbs, logs, opts);
  }
  testenv::TempDir dir;
  std::string site;
};

TEST_F(BackupCreate, ArchiveHoldsTheFolderPartDumpsAndManifest) {
  LogBuf log;
  auto r = create(true, std::vector<std::string>{"shop", "Bad-Name", "x"}, false, log);
  ASSERT_FALSE(r.err) << r.err.text();
  const hostagent::BackupMeta& meta = r.value;
  const std::string archive = hostagent::backupDir("a.example") + "/" + meta.file;
  EXPECT_TRUE(hostagent::isArchiveName("a.example", meta.file));

  const auto members = ReadMembers(archive);
  ASSERT_EQ(members.error, "");
  // The link at the site's top level is left out: a restore never puts one there.
  EXPECT_EQ(members.names(), (std::vector<std::string>{"files/extra/", "files/public/",
                                                        "files/public/index.php", "files/public/leak",
                                                        "files/public/sub/", "files/public/sub/b.txt",
                                                        "files/top.txt", "db/shop.sql", "backup.json"}));
  const auto* leak = members.find("files/public/leak");
  ASSERT_NE(leak, nullptr);
  EXPECT_EQ(leak->type, unsigned(AE_IFLNK));
  EXPECT_EQ(leak->link, dir.sub("secret"));
  EXPECT_EQ(members.find("files/public/sub/b.txt")->perm, 0640u);
  EXPECT_EQ(members.find("files/public/index.php")->content, "<?php echo 1;");
  EXPECT_EQ(members.find("db/shop.sql")->content, "-- Testmodus: Dump von shop\n");
  EXPECT_EQ(members.find("db/shop.sql")->perm, 0600u);
  EXPECT_EQ(members.find("db/shop.sql")->uid, 0);

  // 3 folders and 3 files of the site, one dump; links and the manifest not.
  EXPECT_EQ(meta.files, 7);
  hostagent::BackupMeta inside;
  ASSERT_FALSE(base::json::Unmarshal(members.find("backup.json")->content, inside));
  EXPECT_EQ(inside.size, 0);
  EXPECT_EQ(inside.seconds, 0);
  EXPECT_EQ(members.find("backup.json")->content.find("remote"), std::string::npos);
  EXPECT_EQ(inside.files, 7);
  EXPECT_EQ(*inside.dbs, (std::vector<std::string>{"shop", "Bad-Name", "x"}));
  EXPECT_EQ(inside.files_dir, "*");
  EXPECT_EQ(inside.kind, "manuell");
  const std::vector<hostagent::LeftOutEntry> linkLeftOut{{"etc-link", "Verknüpfung auf oberster Ebene"}};
  EXPECT_EQ(inside.left_out, linkLeftOut);
  EXPECT_EQ(inside.left_out_count, 1);
  // The line the version command prints, not the number alone.
  EXPECT_EQ(inside.version, base::VersionLine());
  EXPECT_EQ(meta.version, base::VersionLine());
  EXPECT_EQ(inside.version.rfind(std::string(base::ProductName) + " " + base::BuildVersion + " (Stand ", 0), 0u);

  struct stat st;
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(meta.size, st.st_size);
  EXPECT_FALSE(base::FileExists(archive + ".part"));
  // The side file and the archive, no part file, no dump left.
  EXPECT_EQ(listFolder(hostagent::backupDir("a.example")), hostagent::sideFilePath(meta.file) + " " + meta.file + " ");
  ASSERT_EQ(::stat(hostagent::backupRoot().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto listed = hostagent::backupList("a.example");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].created, meta.created);
  EXPECT_EQ(listed[0].files, 7);
  EXPECT_EQ(listed[0].left_out, linkLeftOut);
  EXPECT_EQ(log.text, "Sichere Dateien von a.example (ganzer Ordner " + site + ") …\n"
                      "Hinweis: etc-link ist eine Verknüpfung – nicht gesichert.\n"
                      "Sichere Datenbank shop …\nArchiv " + meta.file + " (7 Einträge) erstellt.\n"
                      "Hinweis: 1 Eintrag nicht gesichert: etc-link (Verknüpfung auf oberster Ebene).\n");
}

TEST_F(BackupCreate, LogsOnlyWhenAskedAndDatabasesAlone) {
  LogBuf log;
  auto withLogs = create(true, std::nullopt, true, log);
  ASSERT_FALSE(withLogs.err) << withLogs.err.text();
  const auto m1 = ReadMembers(hostagent::backupDir("a.example") + "/" + withLogs.value.file);
  EXPECT_NE(m1.find("files/logs/access.log"), nullptr);
  EXPECT_EQ(m1.find("files/tmp/"), nullptr);
  EXPECT_FALSE(withLogs.value.dbs.has_value());

  auto dbOnly = create(false, std::vector<std::string>{"shop"}, false, log);
  ASSERT_FALSE(dbOnly.err) << dbOnly.err.text();
  EXPECT_NE(dbOnly.value.file, withLogs.value.file);  // the same second: a new name a second later
  EXPECT_EQ(dbOnly.value.files_dir, "");
  EXPECT_EQ(dbOnly.value.files, 1);
  const auto m2 = ReadMembers(hostagent::backupDir("a.example") + "/" + dbOnly.value.file);
  EXPECT_EQ(m2.names(), (std::vector<std::string>{"db/shop.sql", "backup.json"}));
  // No folder part, nothing left out of it: the manifest reads as those of
  // earlier versions.
  EXPECT_EQ(m2.find("backup.json")->content.find("left_out"), std::string::npos);
}

TEST_F(BackupCreate, Refusals) {
  LogBuf log;
  auto nothing = create(false, std::vector<std::string>{}, false, log);
  EXPECT_EQ(nothing.err.text(), "nichts zu sichern – Dateien oder Datenbanken auswählen");
  auto nullDbs = create(false, std::nullopt, false, log);
  EXPECT_EQ(nullDbs.err.text(), "nichts zu sichern – Dateien oder Datenbanken auswählen");
  // Not even the part file is left behind.
  EXPECT_EQ(listFolder(hostagent::backupDir("a.example")), "");
  testenv::RemoveAll(site + "/public");
  auto noSite = create(false, std::vector<std::string>{"shop"}, false, log);
  EXPECT_EQ(noSite.err.text(), "Ordner von a.example nicht gefunden");
}

// Names taken for every second the backup may wait: after three tries the
// backup fails rather than replace the archive that has the last name.
TEST_F(BackupCreate, TakenNamesAreNeverOverwritten) {
  ASSERT_FALSE(base::MkdirAll(hostagent::backupDir("a.example"), 0700));
  const base::Time now = base::Time::Now();
  std::vector<std::string> taken;
  for (int s = 0; s < 8; ++s) {
    taken.push_back(hostagent::backupDir("a.example") + "/" +
                    hostagent::archiveName("a.example", now.Add(std::chrono::seconds(s))));
    testenv::WriteText(taken.back(), "älter " + std::to_string(s), 0600);
  }
  LogBuf log;
  auto r = create(false, std::vector<std::string>{"shop"}, false, log);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.text().find(": file exists"), std::string::npos) << r.err.text();
  for (int s = 0; s < 8; ++s) EXPECT_EQ(testenv::ReadText(taken[s]), "älter " + std::to_string(s));
  EXPECT_EQ(listFolder(hostagent::backupDir("a.example")).find(".part"), std::string::npos);
}

// In test mode the copy to the target succeeds without a process; an
// unreachable server is the system suite's case.
TEST_F(BackupCreate, TargetCopyIsRecordedAndOldArchivesPruned) {
  LogBuf log;
  hostagent::BackupOptions opts;
  opts.retention = {1, 0, 0, 0};
  opts.target = {"sftp", "backup.invalid", 22, "u", "", 0};
  opts.kind = "automatisch";
  auto first = hostagent::backupCreate(&log, "a.example", false, std::vector<std::string>{"shop"}, false, opts);
  ASSERT_FALSE(first.err) << first.err.text();
  auto second = hostagent::backupCreate(&log, "a.example", false, std::vector<std::string>{"shop"}, false, opts);
  ASSERT_FALSE(second.err) << second.err.text();
  EXPECT_EQ(second.value.remote, "ok");
  const auto listed = hostagent::backupList("a.example");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].file, second.value.file);
  EXPECT_EQ(listed[0].remote, "ok");
  EXPECT_EQ(listed[0].kind, "automatisch");
  EXPECT_NE(log.text.find("Alte Sicherung " + first.value.file + " gelöscht.\n"), std::string::npos) << log.text;
}

// What a backup leaves out, in a site on a memory file system (which keeps
// holes of any length): a file whose data pages lie 64 GiB apart, the
// content of a folder nested deeper than any walk goes, links at the top
// level. The rest is backed up and the job ends done; its last line, the
// manifest inside and beside the archive and the listing say what is
// missing, the first ten by path and all by count, and no path of
// thousands of bytes makes a line or the manifest grow with it.
TEST(BackupLeftOut, EachKindIsNamedInTheJobsLastLineAndInTheManifest) {
  testenv::TempDir dir(testenv::DeepTreeParent());
  backup_test::EnterTestMode(dir);
  struct Leave {
    ~Leave() { backup_test::LeaveTestMode(); }
  } leave;
  const std::string site = dir.sub("www/a.example");
  ASSERT_FALSE(base::MkdirAll(site + "/public", 0755));
  testenv::WriteText(site + "/public/index.php", "<?php echo 1;");
  // One page more than a member holds: the map fits only with a hole of
  // 64 GiB stored as zeros, 256 times the file's data.
  constexpr int64_t kPage = 4096, kApart = int64_t{64} << 30;
  {
    const int fd = ::open((site + "/public/duenn.img").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string page(kPage, 'x');
    bool written = true;
    for (int64_t i = 0; i <= int64_t{hostagent::kMaxRegions} && written; ++i) {
      written = ::pwrite(fd, page.data(), kPage, i * kApart) == kPage;
    }
    ::close(fd);
    ASSERT_TRUE(written);
  }
  testenv::DeepTree deep(site + "/public", "deep", {.levels = hostagent::fm::kMaxDepth + 2, .leaf = "tief"});
  ASSERT_TRUE(deep.made());
  std::string holder = "public/deep";  // the deepest folder kept, 1024 levels below public
  for (size_t i = 1; i < hostagent::fm::kMaxDepth; ++i) holder += "/d";
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(::symlink("public", fmt::format("{}/zz-link-{:02}", site, i).c_str()), 0);
  }

  LogBuf log;
  hostagent::BackupOptions opts;
  opts.retention = {7, 0, 0, 0};
  opts.kind = "manuell";
  auto made = hostagent::backupCreate(&log, "a.example", true, std::nullopt, false, opts);
  ASSERT_FALSE(made.err) << made.err.text();
  const std::string archive = hostagent::backupDir("a.example") + "/" + made.value.file;
  const auto members = ReadMembers(archive);
  ASSERT_EQ(members.error, "");
  EXPECT_NE(members.find("files/public/index.php"), nullptr);
  EXPECT_NE(members.find("files/" + holder + "/"), nullptr);
  EXPECT_EQ(members.find("files/" + holder + "/d/"), nullptr);
  EXPECT_EQ(members.find("files/public/duenn.img"), nullptr);
  EXPECT_EQ(members.find("files/zz-link-00"), nullptr);

  std::vector<hostagent::LeftOutEntry> named = {
      {holder.substr(0, hostagent::kLeftOutPathBytes) + "…", "Inhalt tiefer als 1024 Ebenen"},
      {"public/duenn.img", "256,0 MB Daten über 4194304,00 GB verstreut, in mehr als 65536 Bereichen"}};
  for (int i = 0; i < 8; ++i) named.push_back({fmt::format("zz-link-{:02}", i), "Verknüpfung auf oberster Ebene"});
  hostagent::BackupMeta inside, side;
  ASSERT_FALSE(base::json::Unmarshal(members.find("backup.json")->content, inside));
  auto sideText = base::ReadFile(hostagent::sideFilePath(archive));
  ASSERT_TRUE(sideText.ok());
  ASSERT_FALSE(base::json::Unmarshal(sideText.value, side));
  const auto listed = hostagent::backupList("a.example");
  ASSERT_EQ(listed.size(), 1u);
  for (const hostagent::BackupMeta* m : std::vector<const hostagent::BackupMeta*>{&made.value, &inside, &side, &listed[0]}) {
    EXPECT_EQ(m->left_out, named);
    EXPECT_EQ(m->left_out_count, 14);
  }

  std::string last = "Hinweis: 14 Einträge nicht gesichert: ";
  for (const auto& e : named) last += e.path + " (" + e.reason + "), ";
  last.resize(last.size() - 2);
  last += " und 4 weitere.\n";
  ASSERT_GE(log.text.size(), last.size());
  EXPECT_EQ(log.text.substr(log.text.size() - last.size()), last) << log.text.substr(log.text.size() - 3000);
  EXPECT_LT(last.size(), holder.size());
}

// Members written without the tar library between members it writes (a
// long name, names beyond ASCII, a large owner id) make the very stream the
// library alone writes for them, record padding included.
TEST(TarWriter, PlainAndLibraryMembersMakeTheLibrarysOwnStream) {
  testenv::TempDir dir;
  struct Entry {
    std::string name;
    mode_t mode;
    std::string content;  // files; the target for links
    uid_t uid;
  };
  const std::vector<Entry> entries = {
      {"files/public/", S_IFDIR | 02750, "", 0},
      {"files/public/index.php", S_IFREG | 0644, "<?php echo 1;\n", 0},
      {"files/public/" + std::string(140, 'l') + ".txt", S_IFREG | 0600, std::string(700, 'x'), 0},
      {"files/public/Grüße.txt", S_IFREG | 0644, "Hallo", 0},
      {"files/public/cur", S_IFLNK | 0777, "../releases/7", 0},
      {"files/public/ziel", S_IFLNK | 0777, "ä/" + std::string(120, 'z'), 0},
      {"files/public/big-owner", S_IFREG | 0640, std::string(513, 'b'), 1u << 20},
      {"files/public/empty", S_IFREG | 0644, "", 0},
  };
  const int64_t mtime = 1700000000;
  const auto infoFor = [&](const Entry& e) {
    hostagent::FileInfo info;
    info.mode = e.mode;
    info.size = S_ISREG(e.mode) ? static_cast<int64_t>(e.content.size()) : 0;
    info.mtime = mtime;
    info.uid = e.uid;
    info.gid = 0;
    info.names = false;
    if (S_ISLNK(e.mode)) info.link = e.content;
    return info;
  };
  const std::string out = dir.sub("out.tar.gz");
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    hostagent::ParallelGzip gz(fd, 1);
    hostagent::tarWriter tar(gz, nullptr);
    ASSERT_FALSE(tar.open());
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      int in = -1;
      if (S_ISREG(e.mode)) {
        testenv::WriteText(dir.sub("c" + std::to_string(i)), e.content);
        in = ::open(dir.sub("c" + std::to_string(i)).c_str(), O_RDONLY);
      }
      ASSERT_FALSE(tar.addFile(e.name, infoFor(e), in)) << e.name;
      if (in >= 0) ::close(in);
    }
    ASSERT_FALSE(tar.addFile("backup.json", infoFor({"", S_IFREG | 0600, "{}", 0}), std::string_view("{}")));
    ASSERT_FALSE(tar.close());
    ASSERT_FALSE(gz.close());
  }
  ::close(fd);

  // The library alone, blocked as it wrote the whole archive before: the
  // last block padded to whole records of 10 KiB.
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_per_block(a, 64 * 10240);
  archive_write_set_bytes_in_last_block(a, 10240);
  ASSERT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  std::vector<Entry> all = entries;
  all.push_back({"backup.json", S_IFREG | 0600, "{}", 0});
  for (const Entry& e : all) {
    struct archive_entry* m = archive_entry_new();
    archive_entry_set_pathname(m, e.name.c_str());
    archive_entry_set_mode(m, e.mode);
    archive_entry_set_size(m, S_ISREG(e.mode) ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_entry_set_mtime(m, mtime, 0);
    archive_entry_set_uid(m, e.uid);
    archive_entry_set_gid(m, 0);
    if (S_ISLNK(e.mode)) archive_entry_set_symlink(m, e.content.c_str());
    const int rc = archive_write_header(a, m);
    EXPECT_TRUE(rc == ARCHIVE_OK || rc == ARCHIVE_WARN) << e.name;
    if (S_ISREG(e.mode) && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(m);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);

  base::ProcessOptions opts;
  const auto unpacked = base::RunProcess("gzip", {"-dc", out}, opts);
  ASSERT_EQ(unpacked.exitCode, 0) << unpacked.errors;
  ASSERT_EQ(unpacked.output.size(), used);
  EXPECT_TRUE(unpacked.output == std::string(buf.data(), used));
}

// A file whose size differs from its header: exactly the header's size is
// written, padded when it shrank, and the log says so; the archive reads.
TEST(TarWriter, FileChangingSizeKeepsTheArchiveWhole) {
  testenv::TempDir dir;
  testenv::WriteText(dir.sub("f"), "0123456789");
  const std::string out = dir.sub("out.tar.gz");
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  LogBuf log;
  {
    hostagent::ParallelGzip gz(fd, 1);
    hostagent::tarWriter tar(gz, &log);
    ASSERT_FALSE(tar.open());
    struct stat st;
    ASSERT_EQ(::stat(dir.sub("f").c_str(), &st), 0);
    for (int64_t size : {4, 16}) {
      hostagent::FileInfo info = hostagent::infoOf(st);
      info.size = size;  // what the header said before the file changed
      const int in = ::open(dir.sub("f").c_str(), O_RDONLY);
      ASSERT_FALSE(tar.addFile("m" + std::to_string(size), info, in));
      ::close(in);
    }
    ASSERT_FALSE(tar.addFile("after", hostagent::fakeInfo(2), std::string_view("ok")));
    EXPECT_EQ(tar.count(), 2);
    ASSERT_FALSE(tar.close());
    ASSERT_FALSE(gz.close());
  }
  ::close(fd);
  const auto m = ReadMembers(out);
  ASSERT_EQ(m.error, "");
  ASSERT_EQ(m.list.size(), 3u);
  EXPECT_EQ(m.list[0].content, "0123");
  EXPECT_EQ(m.list[1].content, std::string("0123456789") + std::string(6, '\0'));
  EXPECT_EQ(m.list[2].content, "ok");
  EXPECT_EQ(log.text,
            "Hinweis: m4 ist während der Sicherung gewachsen; die ersten 4 Bytes sind gesichert.\n"
            "Hinweis: m16 ist während der Sicherung auf 10 Bytes geschrumpft; auf 16 Bytes mit Nullbytes aufgefüllt.\n");
}

// A file cut far below where reading has got to while it is read: the note
// names its new length, not the place where reading stopped. The archive
// goes into a pipe whose reader cuts the file at the first compressed
// bytes (past the gzip header, which comes before any member); the writer
// cannot be more than its few buffers ahead by then.
TEST(TarWriter, AFileCutWhileReadIsNamedWithItsNewLength) {
  constexpr int64_t kSize = int64_t{32} << 20, kCut = int64_t{1} << 20;
  testenv::TempDir dir;
  std::string noise(static_cast<size_t>(kSize), '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (char& c : noise) c = static_cast<char>((x = x * 6364136223846793005ULL + 1442695040888963407ULL) >> 56);
  testenv::WriteText(dir.sub("big"), noise);
  noise.resize(static_cast<size_t>(kCut));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string out = dir.sub("out.tar.gz");
  std::thread reader([&, in = p[0]] {
    const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char buf[65536];
    bool cut = false;
    size_t seen = 0;
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
      seen += static_cast<size_t>(n);
      if (!cut && seen > 64) cut = ::truncate(dir.sub("big").c_str(), kCut) == 0;
      if (::write(to, buf, static_cast<size_t>(n)) != n) break;
    }
    ::close(to);
    ::close(in);
  });
  LogBuf log;
  {
    hostagent::ParallelGzip gz(p[1], 1, 1);
    hostagent::tarWriter tar(gz, &log);
    ASSERT_FALSE(tar.open());
    struct stat st;
    ASSERT_EQ(::stat(dir.sub("big").c_str(), &st), 0);
    const int in = ::open(dir.sub("big").c_str(), O_RDONLY);
    ASSERT_FALSE(tar.addFile("big", hostagent::infoOf(st), in));
    ::close(in);
    ASSERT_FALSE(tar.close());
    ASSERT_FALSE(gz.close());
  }
  ::close(p[1]);
  reader.join();
  EXPECT_EQ(log.text, "Hinweis: big ist während der Sicherung auf 1048576 Bytes geschrumpft; auf 33554432 Bytes mit "
                      "Nullbytes aufgefüllt.\n");
  const auto m = ReadMembers(out);
  ASSERT_EQ(m.error, "");
  ASSERT_EQ(m.list.size(), 1u);
  EXPECT_EQ(m.list[0].content.size(), static_cast<size_t>(kSize));
  EXPECT_TRUE(m.list[0].content.compare(0, noise.size(), noise) == 0);
}

// The same for a file with holes, whose data regions were found before it
// changed: a file now ending inside a hole or inside the trailing hole is
// named with its real size, one that grew past the header's size too.
TEST(TarWriter, FileWithHolesChangingSizeKeepsTheArchiveWhole) {
  struct Case {
    std::string name;
    std::vector<hostagent::DataRegion> regions;
    int64_t size;
    std::string data;  // the bytes of the regions as archived
    std::string log;
  };
  const std::vector<Case> cases = {
      {"in-hole", {{0, 4}, {12, 4}}, 16, std::string("0123") + std::string(4, '\0'),
       "Hinweis: in-hole ist während der Sicherung auf 10 Bytes geschrumpft; auf 16 Bytes mit Nullbytes aufgefüllt.\n"},
      {"trailing", {{0, 2}}, 16, "01",
       "Hinweis: trailing ist während der Sicherung auf 10 Bytes geschrumpft; auf 16 Bytes mit Nullbytes aufgefüllt.\n"},
      {"grown", {{0, 2}, {6, 2}}, 8, "0167",
       "Hinweis: grown ist während der Sicherung gewachsen; die ersten 8 Bytes sind gesichert.\n"},
      {"same", {{0, 2}, {6, 4}}, 10, "016789", ""},
  };
  testenv::TempDir dir;
  testenv::WriteText(dir.sub("f"), "0123456789");
  struct stat st;
  ASSERT_EQ(::stat(dir.sub("f").c_str(), &st), 0);
  for (const auto& c : cases) {
    const std::string out = dir.sub(c.name + ".tar.gz");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    LogBuf log;
    {
      hostagent::ParallelGzip gz(fd, 1);
      hostagent::tarWriter tar(gz, &log);
      ASSERT_FALSE(tar.open());
      hostagent::FileInfo info = hostagent::infoOf(st);
      info.size = c.size;
      info.regions = c.regions;
      const int in = ::open(dir.sub("f").c_str(), O_RDONLY);
      ASSERT_FALSE(tar.addFile(c.name, info, in));
      ::close(in);
      ASSERT_FALSE(tar.addFile("after", hostagent::fakeInfo(2), std::string_view("ok")));
      ASSERT_FALSE(tar.close());
      ASSERT_FALSE(gz.close());
    }
    ::close(fd);
    const auto m = ReadMembers(out);
    ASSERT_EQ(m.error, "") << c.name;
    ASSERT_EQ(m.list.size(), 2u) << c.name;
    EXPECT_EQ(m.list[0].size, c.size) << c.name;
    EXPECT_EQ(m.list[0].regions.size(), c.regions.size()) << c.name;
    EXPECT_EQ(m.list[0].content, c.data) << c.name;
    EXPECT_EQ(m.list[1].content, "ok") << c.name;
    EXPECT_EQ(log.text, c.log) << c.name;
  }
}

// The archive is read back the way a restore reads it while it is being
// written: a member the restore would refuse fails the archive instead of
// finishing it. Here a map of one entry more than the restore takes: as
// many data regions as it takes and the empty entry that the tar library
// adds for a file that ends in a hole. One region fewer passes.
TEST(TarWriter, AMemberTheRestoreWouldRefuseFailsTheArchive) {
  testenv::TempDir dir;
  const std::string path = dir.sub("f");
  constexpr int64_t kMost = int64_t{hostagent::kMaxRegions};
  const int64_t size = 2 * kMost + 10;
  testenv::WriteText(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);  // holes alone: read as zeros, nothing on disk
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  for (const int64_t regions : {kMost, kMost - 1}) {
    SCOPED_TRACE(regions);
    hostagent::FileInfo info = hostagent::infoOf(st);
    for (int64_t i = 0; i < regions; ++i) info.regions.push_back({2 * i, 1});
    const std::string out = dir.sub("out.tar.gz");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    base::Error err;
    {
      hostagent::ParallelGzip gz(fd, 1);
      hostagent::tarWriter tar(gz, nullptr);
      ASSERT_FALSE(tar.open());
      const int in = ::open(path.c_str(), O_RDONLY);
      err = tar.addFile("files/public/f", info, in);
      ::close(in);
      if (!err) err = tar.close();
    }
    ::close(fd);
    EXPECT_EQ(err.text(), regions == kMost ? "die Sicherung ließe sich nicht wiederherstellen: Archiv ist beschädigt: "
                                             "Datei files/public/f hat mehr als 65536 Datenbereiche"
                                           : "");
  }
}

// A site user swapping a file for a link to a root-only file while the
// walk runs: the archive never holds the file's content.
TEST_F(BackupCreate, LinkSwappedInDuringTheWalkIsNeverFollowed) {
  const std::string victim = site + "/public/swap";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string tmpFile = site + "/public/.swap-file", tmpLink = site + "/public/.swap-link";
    while (!stop) {
      testenv::WriteText(tmpFile, "harmlos");
      ::rename(tmpFile.c_str(), victim.c_str());
      ::symlink(dir.sub("secret").c_str(), tmpLink.c_str());
      ::rename(tmpLink.c_str(), victim.c_str());
    }
  });
  LogBuf log;
  int checked = 0;
  for (int i = 0; i < 40; ++i) {
    hostagent::BackupOptions opts;
    opts.retention = {1, 0, 0, 0};
    auto r = hostagent::backupCreate(&log, "a.example", true, std::nullopt, false, opts);
    if (r.err) continue;
    const auto m = ReadMembers(hostagent::backupDir("a.example") + "/" + r.value.file);
    ASSERT_EQ(m.error, "");
    for (const auto& member : m.list) EXPECT_EQ(member.content.find("geheim"), std::string::npos) << member.name;
    ++checked;
    testenv::RemoveAll(hostagent::backupDir("a.example") + "/" + r.value.file);
  }
  stop = true;
  swapper.join();
  EXPECT_GT(checked, 0);
}

// input through the stream into out, handed over in pieces of the given
// size; the file's size once gzip itself, which checks the CRC and length
// of the trailer, has unpacked it to input (-1 when it could not be made).
int64_t gzipInPieces(const std::string& out, const std::string& input, size_t piece) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -1;
  bool made = true;
  {
    hostagent::ParallelGzip gz(fd, 1, 3);
    for (size_t at = 0; at < input.size() && made; at += piece) made = !gz.write(std::string_view(input).substr(at, piece));
    made = !gz.close() && made;
  }
  struct stat st;
  made = ::fstat(fd, &st) == 0 && made;
  ::close(fd);
  base::ProcessOptions opts;
  opts.mergeStderr = false;
  const auto r = base::RunProcess("gzip", {"-dc", out}, opts);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(r.output == input) << input.size() << " vs " << r.output.size();
  return made ? st.st_size : -1;
}

TEST(ParallelGzip, OneStandardStreamOverManyBlocks) {
  testenv::TempDir dir;
  std::string data;
  uint32_t x = 12345;
  while (data.size() < (5u << 20) + 777) {
    x = x * 1103515245 + 12345;
    data += "Zeile " + std::to_string(x % 1000) + (x % 3 ? " aaaa\n" : " bbbbbbbb\n");
  }
  // Uneven writes cross block borders.
  for (const std::string& input : {std::string(), std::string("kurz"), data}) {
    EXPECT_GT(gzipInPieces(dir.sub("o.gz"), input, 70001), 0);
  }
}

// Long runs of zeros, as the joined holes of a file bring them, go around
// the compressor: written as the tar writer hands them over, whole records
// of 640 KiB, the stream unpacks to the same bytes, and the zeros pack
// about a thousand to one, not the fastest level's 230 to one.
TEST(ParallelGzip, RunsOfZerosPackTightlyInTheSameStream) {
  testenv::TempDir dir;
  const auto pack = [&](const std::string& input) { return gzipInPieces(dir.sub("o.gz"), input, 640u << 10); };
  std::string text;
  for (int i = 0; text.size() < (300u << 10); ++i) text += "Zeile " + std::to_string(i * 7919 % 1000) + "\n";
  const auto zeros = [](size_t n) { return std::string(n, '\0'); };
  // A short run stays with its neighbours.
  const int64_t data = pack(text + zeros(192u << 10) + text);
  ASSERT_GT(data, 0);
  struct Case {
    const char* name;
    std::string input;
    int64_t most;
  };
  const std::vector<Case> cases = {
      {"zeros alone, more than one queue entry takes", zeros(70u << 20), (70 << 20) / 900},
      // The middle run is whole megabytes and slices.
      {"runs before, between and after data",
       zeros(1u << 20) + text + zeros((5u << 20) + (192u << 10)) + text + zeros(3u << 20), data + (10 << 20) / 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t size = pack(c.input);
    EXPECT_GT(size, 0);
    EXPECT_LE(size, c.most);
  }
}

}  // namespace
