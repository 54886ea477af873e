// Backups as root against real components: a site's folder and a database
// on the suite's own MariaDB server go into an archive that the system's
// tar reads, come back file by file and table by table, and are copied to
// Debian's sshd on a loopback port with the agent's own key, where old
// copies are pruned. The functions are called in this process.
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "agent/runner.h"
#include "base/files.h"
#include "base/nofollow.h"
#include "base/text.h"
#include "hosting/hostagent/backup/archive_part.h"
#include "hosting/hostagent/backup/backup_create.h"
#include "hosting/hostagent/backup/backup_list.h"
#include "hosting/hostagent/backup/backup_paths.h"
#include "hosting/hostagent/backup/backup_restore.h"
#include "hosting/hostagent/backup/sftp_target.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "support/crafted_tar.h"
#include "support/data_map.h"
#include "support/machine.h"
#include "support/mariadb.h"
#include "support/site_disks.h"
#include "support/stack.h"
#include "support/tar_fixture.h"
#include "support/testenv.h"
#include "support/text_writer.h"

namespace {

using systest::RootSQL;
using systest::RunTool;

// The port appears in the suite's port requirement, in sshd's configuration and in each target
// built by sftpTarget, and all of them have to agree. The "server down" case deliberately uses
// another one.
constexpr int kBackupSSHPort = 2223;
constexpr const char* kBakDomain = "bak.test";

using LogBuf = testenv::TextWriter;

// path -> "type mode content-or-target" of everything below root.
std::map<std::string, std::string> treeOf(const std::string& root) {
  // nftw hands its callback no user pointer and the lambda captures nothing, so the result map and
  // the prefix length travel through statics. Two calls must therefore not overlap, neither in
  // threads nor nested.
  static std::map<std::string, std::string>* out;
  static size_t prefix;
  std::map<std::string, std::string> tree;
  out = &tree;
  // One more than the root's length skips the slash as well: for "/a/b" the prefix is 5, so
  // "/a/b/c" is stored as "c". The root itself is only 4 long and is dropped by the size check.
  // The count holds only for a root without a trailing slash.
  prefix = root.size() + 1;
  ::nftw(
      root.c_str(),
      [](const char* path, const struct stat* st, int, struct FTW*) {
        const std::string p = path;
        if (p.size() < prefix) return 0;
        // The mode is written in decimal with setuid, setgid and sticky bits included, so 02750
        // appears as 1512. That is enough to compare two trees, but not to read as octal.
        std::string what = std::to_string(st->st_mode & 07777) + " ";
        if (S_ISLNK(st->st_mode)) {
          char buf[4096] = {};
          (void)::readlink(path, buf, sizeof buf - 1);
          // A link is described by its target alone and replaces the mode text. With FTW_PHYS the
          // walk does not follow it, so a link to a missing or outside file is still listed as
          // itself.
          what = "link " + std::string(buf);
        } else if (S_ISDIR(st->st_mode)) {
          // Folders get no time stamp: adding or removing an entry changes a folder's own time, so
          // two equal trees would differ.
          what = "dir " + what;
        } else {
          // The modification time in seconds is part of the value, so a comparison before and
          // after a restore also fails when content and mode are right but the time was not
          // restored.
          what = "file " + what + testenv::ReadText(p) + " @" + std::to_string(st->st_mtim.tv_sec);
        }
        (*out)[p.substr(prefix)] = what;
        return 0;
      },
      32, FTW_PHYS);
  // The result of nftw is not looked at: a root that does not exist gives an empty map. Checks
  // that expect an empty tree therefore pass both for an empty folder and for none.
  return tree;
}

// Fixture of all tests here. MariaDB, sshd and the sites' file system are set up once for the
// suite and shared; the site's folder and its backups are rebuilt before each test. Databases and
// the files under remote() are not reset, so tests use database names of their own and drop them,
// and check only the remote folders they filled.
class BackupSystem : public systest::StackTest<BackupSystem> {
 protected:
  // Everything the suite shares is built in the callback, which returns a text naming the step
  // that failed, or an empty string when all is running. Later steps depend on earlier ones: the
  // host key must exist before the configuration that names it is used to start sshd.
  static void SetUpTestSuite() {
    stack = systest::Stack::Open(
        {.asRoot = "starts mariadbd and sshd, writes /var/backups/kovra",
         .tools = {"sshd", "sftp", "ssh-keygen", "tar", "useradd"},
         .ports = {kBackupSSHPort}},
        systest::kMariaDB, {hostagent::SysUser(kBakDomain)}, [](systest::Stack& s) -> std::string {
          // These keep calls come before anything below changes the user database or the two
          // folders, so what they record is the state from before the suite.
          systest::KeepUserDatabase(s.snap());
          s.snap().keepTree("/var/backups/kovra");
          // Debian's sshd uses this folder for privilege separation and refuses to start without
          // it. It normally comes from the service's start, which is bypassed here, so it is
          // created by hand.
          s.snap().keepTree("/run/sshd");
          (void)base::MkdirAll("/run/sshd", 0755);
          (void)base::MkdirAll(s.scratch().sub("remote"), 0755);
          // The site's system user may already exist, and useradd would then fail. Its result is
          // dropped here; tests that need the user look it up themselves or check the ownership of
          // restored files.
          if (!systest::UserID(hostagent::SysUser(kBakDomain))) {
            (void)RunTool("useradd",
                          {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", hostagent::SysUser(kBakDomain)});
          }
          // sshd with its own host key; root logs in with the agent's key only.
          const std::string conf = s.scratch().sub("sshd_config");
          // The empty passphrase after -N keeps ssh-keygen from asking on a terminal, and it lets
          // sshd load the key unattended.
          if (RunTool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", s.scratch().sub("host_key")}).status != 0) {
            return "no host key";
          }
          // The authorized_keys file is only named here and need not exist yet: sshd reads it at
          // each login, and authorize() writes it in the tests that copy. StrictModes is off so
          // that the owner and mode of the scratch folders above that file do not decide about
          // logins; internal-sftp needs no separate server program.
          testenv::WriteText(conf, "Port " + std::to_string(kBackupSSHPort) + "\nListenAddress 127.0.0.1\nHostKey " +
                                       s.scratch().sub("host_key") + "\nPidFile " + s.scratch().sub("sshd.pid") +
                                       "\nAuthorizedKeysFile " + s.scratch().sub("authorized_keys") +
                                       "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                                       "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                                       "Subsystem sftp internal-sftp\nLogLevel ERROR\n",
                             0600);
          // With -D sshd stays in the foreground, so the process started here is the server itself
          // and not a parent that exits at once. -e sends its messages to standard error instead
          // of the system log.
          if (base::Error e = s.ownServer(SIGTERM).start("/usr/sbin/sshd", {"-D", "-e", "-f", conf},
                                                         s.scratch().sub("sshd.pid"))) {
            return "sshd does not start: " + e.text();
          }
          sites = std::make_unique<systest::MemorySites>();
          return "";
        });
  }

  static void TearDownTestSuite() {
    StackTest::TearDownTestSuite();
    sites.reset();
  }

  static inline std::unique_ptr<systest::MemorySites> sites;
  // Valid only while the stack is open, since the path lies in its scratch folder. Tests append a
  // folder of their own to it.
  static std::string remote() { return stack->scratch().sub("remote"); }

  // Gives each test the same small site and no backups: files in nested folders, with several
  // modes, with binary and non-ASCII content, a relative link and a setgid folder. Together they
  // are what the round trip has to preserve.
  void SetUp() override {
    StackTest::SetUp();
    // StackTest::SetUp may skip the test, which does not by itself leave this function. sites is
    // still null if the suite's callback ended early, so the next line must not be reached then.
    if (IsSkipped()) return;
    site = sites->sub(kBakDomain);
    testenv::RemoveAll(site);
    testenv::RemoveAll(hostagent::backupDir(kBakDomain));
    // base::Error is true when something failed, so ASSERT_FALSE on a call that returns one means
    // "it worked". This reading applies to all such checks in the tests.
    for (const char* d : {"public/assets/img", "logs", "tmp", "private"}) ASSERT_FALSE(base::MkdirAll(site + "/" + d, 0755));
    testenv::WriteText(site + "/public/index.php", "<?php echo 'grüße';\n");
    // The length has to be given because the content starts with a zero byte, at which a plain C
    // string would end. In UTF-8 the literal has 10 bytes, the umlaut taking two; the eleventh is
    // the literal's closing zero, so the file both starts and ends with one.
    testenv::WriteText(site + "/public/assets/img/bin.dat", std::string("\0\x01\xff binär", 11), 0600);
    testenv::WriteText(site + "/private/config.ini", "geheim=1\n", 0640);
    testenv::WriteText(site + "/logs/access.log", "GET /\n");
    // The target is relative and leads out of public into private. The backup has to store the
    // link as a link, and treeOf compares the target text.
    ASSERT_EQ(::symlink("../private/config.ini", (site + "/public/config-link").c_str()), 0);
    // The setgid bit and the exact mode are set by chmod, after the folder's content exists,
    // because the mode given to mkdir is subject to the umask and does not reliably carry that
    // bit.
    ASSERT_EQ(::chmod((site + "/public").c_str(), 02750), 0);
  }

  // The local retention keeps 10, more than any test here creates, so local pruning does not
  // remove an archive that a test still looks for. Without an argument the target is empty and the
  // backup stays local.
  static hostagent::BackupOptions options(const hostagent::BackupTarget& target = {}) {
    hostagent::BackupOptions o;
    o.retention = {10, 0, 0, 0};
    o.target = target;
    o.kind = "manuell";
    return o;
  }

  // Checks the target with the agent's own validation first, so a test does not fail later for a
  // malformed target. keep is the number of copies left on the server; it is independent of the
  // local retention in options().
  static hostagent::BackupTarget sftpTarget(int keep, const std::string& path) {
    hostagent::BackupTarget t{"sftp", "127.0.0.1", kBackupSSHPort, "root", path, keep};
    EXPECT_FALSE(t.validate());
    return t;
  }

  // Lets the agent create or load its key pair and makes the public half the only key sshd
  // accepts. Tests that copy call this first. A failed ASSERT here leaves only this function, not
  // the calling test, which would then fail at the login.
  static void authorize() {
    auto key = hostagent::ensureSSHKey();
    ASSERT_FALSE(key.err) << key.err.text();
    EXPECT_EQ(key.value.rfind("ssh-ed25519 ", 0), 0u) << key.value;
    testenv::WriteText(stack->scratch().sub("authorized_keys"), key.value + "\n", 0600);
  }

  std::string site;
};

TEST_F(BackupSystem, SiteAndDatabaseComeBackFileByFileAndTableByTable) {
  // The rows cover what a dump can damage: plain text, a non-ASCII letter and a quote, written as
  // two quotes in SQL. The table without rows checks that its definition alone comes back.
  ASSERT_EQ(RootSQL("CREATE DATABASE bak_shop; CREATE TABLE bak_shop.t (id INT PRIMARY KEY, s TEXT);"
                    "INSERT INTO bak_shop.t VALUES (1, 'eins'), (2, 'grüße'), (3, 'it''s');"
                    "CREATE TABLE bak_shop.empty (x INT);")
                .status,
            0);
  const std::string query = "SELECT * FROM bak_shop.t ORDER BY id; SHOW TABLES FROM bak_shop;";
  // The output holds the rows first and then the table names in order, "empty" and "t". The check
  // after the restore cuts this text at "empty" and appends "empty", "later" and "t": the rows
  // must match exactly, while the table created after the backup is expected in addition.
  const std::string tablesBefore = RootSQL(query).output;
  const auto filesBefore = treeOf(site);

  LogBuf log;
  auto made = hostagent::backupCreate(&log, kBakDomain, true, std::vector<std::string>{"bak_shop"}, false, options());
  ASSERT_FALSE(made.err) << made.err.text() << "\n" << log.text;
  const std::string archive = hostagent::backupDir(kBakDomain) + "/" + made.value.file;
  const systest::Ran listed = RunTool("tar", {"tzf", archive});
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("db/bak_shop.sql\n"), std::string::npos);
  EXPECT_NE(listed.output.find("files/public/assets/img/bin.dat\n"), std::string::npos);
  // Logs are not part of a backup. The comparison of the trees further down still covers
  // logs/access.log, so the restore must also leave the live log as it was, down to its time.
  EXPECT_EQ(listed.output.find("files/logs"), std::string::npos);

  // Everything changes after the backup.
  testenv::WriteText(site + "/public/index.php", "kaputt");
  // Files and tables each go through all three kinds of change: something altered, something added
  // and something removed. A restore that only wrote over existing files would leave new.txt in
  // place and fail.
  testenv::WriteText(site + "/public/assets/new.txt", "neu");
  testenv::RemoveAll(site + "/private");
  ASSERT_EQ(RootSQL("DELETE FROM bak_shop.t WHERE id = 2; UPDATE bak_shop.t SET s = 'x'; DROP TABLE bak_shop.empty;"
                    "CREATE TABLE bak_shop.later (y INT);")
                .status,
            0);

  log.text.clear();
  ASSERT_FALSE(hostagent::backupRestore(&log, kBakDomain, made.value.file, true, true)) << log.text;
  // The dump drops and re-creates the tables it holds; a table made later stays.
  EXPECT_EQ(RootSQL("SELECT * FROM bak_shop.t ORDER BY id; SHOW TABLES FROM bak_shop;").output,
            tablesBefore.substr(0, tablesBefore.find("empty")) + "empty\nlater\nt");
  auto filesAfter = treeOf(site);
  std::string prev;
  for (auto it = filesAfter.begin(); it != filesAfter.end();) {
    // The restore moves the previous state into a folder of this name inside the site. It is taken
    // out of the comparison, and its top entry, the only one without a slash, is remembered in
    // prev for the checks on it. erase returns the next position, so the loop advances in one
    // branch only.
    if (it->first.rfind("vor-wiederherstellung-", 0) == 0) {
      if (it->first.find('/') == std::string::npos) prev = it->first;
      it = filesAfter.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(filesAfter, filesBefore);
  // The restore runs as root, so ownership has to be set explicitly: the site's user owns the
  // files and the web server's group can read public. The setgid bit is checked along with it,
  // since a chown after the chmod could clear it on some files.
  const auto pub = systest::OwnerOf(site + "/public");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->user, hostagent::SysUser(kBakDomain));
  EXPECT_EQ(pub->group, "www-data");
  EXPECT_EQ(pub->mode, 02750u);
  const auto link = systest::OwnerOf(site + "/public/config-link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->user, hostagent::SysUser(kBakDomain));
  ASSERT_FALSE(prev.empty());
  const auto kept = systest::OwnerOf(site + "/" + prev);
  ASSERT_TRUE(kept) << prev;
  // The kept state belongs to root with mode 0700, so the site's user cannot enter it, although it
  // lies in the site's own folder.
  EXPECT_EQ(kept->user, "root");
  EXPECT_EQ(kept->mode, 0700u);
  EXPECT_EQ(testenv::ReadText(site + "/" + prev + "/public/assets/new.txt"), "neu");
  const auto keptPage = systest::OwnerOf(site + "/" + prev + "/public/index.php");
  ASSERT_TRUE(keptPage);
  EXPECT_EQ(keptPage->user, "root");
  EXPECT_NE(log.text.find("Spiele Datenbank bak_shop zurück …\n"), std::string::npos) << log.text;
  // The three are index.php, bin.dat and config.ini. The link is not counted as a file, and
  // access.log was not in the archive.
  EXPECT_NE(log.text.find("3 Dateien wiederhergestellt. Der vorherige Stand liegt in " + prev), std::string::npos) << log.text;

  // A database dropped since the backup is named and skipped.
  ASSERT_EQ(RootSQL("DROP DATABASE bak_shop;").status, 0);
  log.text.clear();
  EXPECT_FALSE(hostagent::backupRestore(&log, kBakDomain, made.value.file, false, true));
  EXPECT_NE(log.text.find("Datenbank bak_shop existiert nicht mehr – bitte zuerst unter „Datenbanken“ mit gleichem Namen "
                          "anlegen. Übersprungen.\n"),
            std::string::npos)
      << log.text;
}

// A site user's `truncate -s 1T` file with a little data in it: the backup
// reads that data only, the archive stays small and GNU tar takes it without
// a word, and the restore writes the data back and leaves the holes holes.
TEST_F(BackupSystem, ATebibyteFileWithHolesStaysSmallThroughBackupAndRestore) {
  constexpr int64_t kTiB = int64_t{1} << 40;
  const std::string big = site + "/public/platte.img";
  std::string noise;
  // A linear congruential generator, wrapping at 32 bits, fills 1 MiB with its top byte per step.
  // The start value is fixed, so each run gets the same bytes, and they hardly compress: the
  // archive's size then shows how much data was really read.
  for (uint32_t x = 5; noise.size() < (1u << 20);) noise.push_back(static_cast<char>((x = x * 1664525 + 1013904223) >> 24));
  // Closes the descriptor on each way out, including the early returns of the ASSERT macros below.
  struct File {
    int fd;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  const int fd = file.fd;
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "Anfang", 6, 0), 6);
  ASSERT_EQ(::ftruncate(fd, int64_t{64} << 30), 0);
  // If the file system stored the zeros, the test would prove nothing and fill the memory. This is
  // checked at 64 GiB, before the file grows to its full length.
  ASSERT_LT(testenv::ReadDataMap(big).onDisk, 1 << 20) << "the sites' file system keeps no holes";
  LogBuf log;
  // First at 64 GiB: a backup that read the holes fails here within a
  // minute, not after hours.
  auto first = hostagent::backupCreate(&log, kBakDomain, true, std::nullopt, false, options());
  ASSERT_FALSE(first.err) << first.err.text() << "\n" << log.text;
  ASSERT_LT(first.value.size, 1 << 20);
  testenv::RemoveAll(hostagent::backupDir(kBakDomain));  // the next one need not wait for a name of its own
  ASSERT_EQ(::pwrite(fd, noise.data(), noise.size(), kTiB / 2 + 123), static_cast<ssize_t>(noise.size()));
  // The last four bytes extend the file to exactly 1 TiB. It now has data at the start, in the
  // middle and at the very end, so an archive that dropped the tail or misplaced the middle would
  // show. The offset 123 above makes the middle data start off a block boundary.
  ASSERT_EQ(::pwrite(fd, "Ende", 4, kTiB - 4), 4);
  const testenv::DataMap before = testenv::ReadDataMap(big);
  ASSERT_EQ(before.length, kTiB);
  ASSERT_LT(before.onDisk, 4 << 20);
  ASSERT_EQ(before.regions.size(), 3u);

  log.text.clear();
  const auto backupStart = std::chrono::steady_clock::now();
  auto made = hostagent::backupCreate(&log, kBakDomain, true, std::nullopt, false, options());
  const auto backupTime = std::chrono::steady_clock::now() - backupStart;
  ASSERT_FALSE(made.err) << made.err.text() << "\n" << log.text;
  const std::string archive = hostagent::backupDir(kBakDomain) + "/" + made.value.file;
  // About 1 MiB of noise that does not compress, plus the few other files, has to fit below 2 MiB.
  // Stored zeros for the holes would compress by roughly a thousand and still take about a
  // gigabyte.
  EXPECT_LT(made.value.size, 2 << 20);

  const systest::Ran listed = RunTool("tar", {"-tvf", archive});
  EXPECT_EQ(listed.status, 0) << listed.output;
  // GNU tar can print a warning and still exit with 0. Its messages start with "tar: ", so their
  // absence is checked separately from the status.
  EXPECT_EQ(listed.output.find("tar: "), std::string::npos) << listed.output;
  // This is 1 TiB in bytes, two to the 40th: the listing shows the file's real length and not the
  // small amount stored for it.
  EXPECT_NE(listed.output.find(" 1099511627776 "), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find(" files/public/platte.img\n"), std::string::npos) << listed.output;
  const std::string unpacked = stack->scratch().sub("gnu-tar");
  ASSERT_FALSE(base::MkdirAll(unpacked, 0700));
  const systest::Ran extracted = RunTool("tar", {"-xf", archive, "-C", unpacked, "files/public/platte.img"});
  EXPECT_EQ(extracted.status, 0) << extracted.output;
  EXPECT_EQ(extracted.output, "");
  const testenv::DataMap byTar = testenv::ReadDataMap(unpacked + "/files/public/platte.img");
  testenv::RemoveAll(unpacked);
  EXPECT_EQ(byTar.length, kTiB);
  EXPECT_EQ(byTar.regions, before.regions);
  EXPECT_TRUE(byTar.data == before.data);

  // With the name gone, the file read after the restore can only come from the archive. The
  // descriptor is still open, so the old data keeps its space until the test ends.
  ASSERT_EQ(::unlink(big.c_str()), 0);
  log.text.clear();
  const auto restoreStart = std::chrono::steady_clock::now();
  ASSERT_FALSE(hostagent::backupRestore(&log, kBakDomain, made.value.file, true, false)) << log.text;
  const auto restoreTime = std::chrono::steady_clock::now() - restoreStart;
  const testenv::DataMap after = testenv::ReadDataMap(big);
  EXPECT_EQ(after.length, kTiB);
  EXPECT_LT(after.onDisk, 4 << 20);
  EXPECT_EQ(after.regions, before.regions);
  EXPECT_TRUE(after.data == before.data);
  // The times are printed for the reader only; no limit is checked, because they depend on the
  // machine.
  std::printf("1 TiB file with holes (%s on disk): backup %.3f s, archive %lld bytes, restore %.3f s\n",
              std::to_string(before.onDisk).c_str(), std::chrono::duration<double>(backupTime).count(),
              static_cast<long long>(made.value.size), std::chrono::duration<double>(restoreTime).count());
}

// A file with more regions than a member holds has its smallest holes
// joined and stored as zeros, so the backup costs what its data costs;
// GNU tar and the restore give back the same bytes, the restore with the
// joined zeros as a hole again, as the file had it. A disk image whose
// data lies in 70,000 pages a megabyte apart is kept too: its zeros are
// sixteen times its data and cost little more. A file whose regions lie so
// thinly that joining would store far more zeros than data is left out,
// the rest of the site is backed up, and the job's last line and the
// manifest name it.
TEST_F(BackupSystem, MoreDataRegionsThanAMemberHoldsCostTheirDataNotTheFilesLength) {
  constexpr int64_t kPage = 4096;
  // How far a case is checked: compared unpacks with tar and restores, listed looks only at the
  // archive's listing and the log, and no expects the file to be left out and named.
  enum class Kept { compared, listed, no };
  struct Case {
    const char* name;
    int64_t regions;
    int64_t spacing;  // from one region's start to the next
    Kept kept;
  };
  // 65,537 pages 512 KiB apart span 32 GiB, one joined hole of 512 KiB;
  // 70,000 pages 1 MiB apart span 73 GB, 4,464 holes of 1 MiB joined, for
  // 287 MB of data; 65,537 pages 64 GiB apart span 4 PiB, and one joined
  // hole alone would be 64 GiB of zeros for 256 MiB of data.
  for (const Case& c : {Case{"verteilt.img", 65537, int64_t{512} << 10, Kept::compared},
                        Case{"abbild.img", 70000, int64_t{1} << 20, Kept::listed},
                        Case{"duenn.img", 65537, int64_t{64} << 30, Kept::no}}) {
    SCOPED_TRACE(c.name);
    const std::string path = site + "/public/" + c.name;
    {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      std::string page(kPage, '\0');
      bool written = true;
      // The loop stops at the first failed or short write, and the result is checked only after
      // the descriptor is closed. The length is the last start plus one page: for the first case
      // 65,536 times 524,288 plus 4,096, which is 34,359,742,464 bytes.
      for (int64_t i = 0; i < c.regions && written; ++i) {
        // Each page starts with its own number, so swapped or shifted regions are noticed and no
        // page is all zeros. The buffer is reused; as the numbers only grow, a new text covers the
        // old one completely.
        std::snprintf(page.data(), page.size(), "Bereich %lld", static_cast<long long>(i));
        written = ::pwrite(fd, page.data(), page.size(), i * c.spacing) == kPage;
      }
      ::close(fd);
      ASSERT_TRUE(written);
    }
    const testenv::DataMap before = testenv::ReadDataMap(path);
    ASSERT_EQ(before.regions.size(), static_cast<size_t>(c.regions)) << "the sites' file system keeps no holes";
    LogBuf log;
    const auto start = std::chrono::steady_clock::now();
    auto made = hostagent::backupCreate(&log, kBakDomain, true, std::nullopt, false, options());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(made.err) << made.err.text() << "\n" << log.text;
    const std::string archive = hostagent::backupDir(kBakDomain) + "/" + made.value.file;
    // The limit holds although the first two cases contain more than 256 MB of data, since the
    // pages are nearly all zeros. The 4,464 joined holes of about 1 MiB in the second case also
    // shrink by about a thousand, to some 4.5 MB.
    EXPECT_LT(made.value.size, 16 << 20);
    std::printf("%lld regions %lld bytes apart (%lld bytes long): backup %.2f s, archive %lld bytes\n",
                static_cast<long long>(c.regions), static_cast<long long>(c.spacing),
                static_cast<long long>(before.length), took, static_cast<long long>(made.value.size));
    const systest::Ran listed = RunTool("tar", {"-tvf", archive});
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find(" files/public/index.php\n"), std::string::npos) << listed.output;
    const std::string member = std::string("files/public/") + c.name;
    if (c.kept == Kept::no) {
      EXPECT_EQ(listed.output.find(member), std::string::npos) << listed.output;
      // 65,537 pages of 4,096 bytes are 268,439,552 bytes, which the reason below shows as 256,0
      // MB. The length of 65,536 times 64 GiB plus one page is rounded there to 4194304,00 GB.
      const std::string note = "Hinweis: " + member + " – nicht gesichert: mehr als 65536 Datenbereiche (268439552 "
                               "Bytes Daten über " + std::to_string(before.length) + " Bytes verstreut).\n";
      EXPECT_NE(log.text.find(note), std::string::npos) << log.text;
      const std::vector<hostagent::LeftOutEntry> named{
          {std::string("public/") + c.name, "256,0 MB Daten über 4194304,00 GB verstreut, in mehr als 65536 Bereichen"}};
      EXPECT_EQ(made.value.left_out, named);
      EXPECT_EQ(made.value.left_out_count, 1);
      // The file's name is written out in this text, which works because a single case is left
      // out. A further case of that kind, or another name, needs a change here too.
      EXPECT_TRUE(log.text.ends_with("Hinweis: 1 Eintrag nicht gesichert: public/duenn.img (" + named[0].reason + ").\n"))
          << log.text;
      ASSERT_EQ(::unlink(path.c_str()), 0);
      testenv::RemoveAll(hostagent::backupDir(kBakDomain));
      continue;
    }
    EXPECT_NE(listed.output.find(" " + std::to_string(before.length) + " "), std::string::npos) << listed.output;
    EXPECT_EQ(log.text.find("nicht gesichert"), std::string::npos) << log.text;
    EXPECT_EQ(made.value.left_out_count, 0);
    // This case ends here: it shows that the file is kept and at what cost. The content is
    // compared byte by byte with the first case only.
    if (c.kept == Kept::listed) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
      testenv::RemoveAll(hostagent::backupDir(kBakDomain));
      continue;
    }
    // The same bytes, the two closest regions of equals (the first two)
    // now one with the zeros between them.
    const std::string joined = before.data.substr(0, kPage) + std::string(c.spacing - kPage, '\0') +
                               before.data.substr(kPage);
    // Unpacked inside the site's folder, because that file system was just seen to keep holes. It
    // is removed again before the restore.
    const std::string unpacked = site + "/gnu-tar";
    ASSERT_FALSE(base::MkdirAll(unpacked, 0700));
    const systest::Ran extracted = RunTool("tar", {"-xf", archive, "-C", unpacked, member});
    EXPECT_EQ(extracted.status, 0) << extracted.output;
    const testenv::DataMap byTar = testenv::ReadDataMap(unpacked + "/" + member);
    testenv::RemoveAll(unpacked);
    EXPECT_EQ(byTar.length, before.length);
    // One join brings 65,537 regions down to 65,536, the most a member holds. The joined region
    // runs from 0 over one spacing and one page, 528,384 bytes.
    ASSERT_EQ(byTar.regions.size(), static_cast<size_t>(c.regions - 1));
    EXPECT_EQ(byTar.regions[0], std::make_pair(int64_t{0}, c.spacing + kPage));
    EXPECT_TRUE(byTar.data == joined) << "GNU tar unpacks other bytes";

    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_FALSE(hostagent::backupRestore(&log, kBakDomain, made.value.file, true, false)) << log.text;
    const testenv::DataMap restored = testenv::ReadDataMap(path);
    EXPECT_EQ(restored.length, before.length);
    // Unlike tar's copy, the restored file has all 65,537 regions again: the zeros stored for the
    // joined hole are not written as data.
    EXPECT_EQ(restored.regions, before.regions);
    EXPECT_TRUE(restored.data == before.data) << "the restore gives back other bytes";
    // The next case backs up the same site, so this file must be gone by then or it would be in
    // that archive as well.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    testenv::RemoveAll(hostagent::backupDir(kBakDomain));
  }
}

// Files that do not fit onto the site's disk (a small memory file system
// here) are not restored at all: the restore stops before the databases and
// the swap, says what the files need and leaves no half-written copy behind.
TEST_F(BackupSystem, FilesThatDoNotFitAreNotRestored) {
  const systest::SmallSites disk{stack->scratch().sub("klein"), "16m"};
  ASSERT_TRUE(disk.mounted()) << disk.failure();
  const std::string& small = disk.path();
  // The site lies on the small disk for this test, not in the folder that SetUp filled, so all
  // checks use this path.
  const std::string here = small + "/" + kBakDomain;
  ASSERT_FALSE(base::MkdirAll(here + "/public", 0755));
  testenv::WriteText(here + "/public/index.php", "alt");
  ASSERT_FALSE(base::MkdirAll(hostagent::backupDir(kBakDomain), 0700));
  const std::string name = std::string(kBakDomain) + "-20240101-000000.tar.gz";
  // The archive is made by hand with one file twice as large as the 16 MiB disk, between two small
  // ones. Nothing of the small ones may be restored either. The database in the dump does not
  // exist, so reaching that step would write a line about it to the log.
  testenv::WriteText(hostagent::backupDir(kBakDomain) + "/" + name,
                     testenv::TarGz({{"files/public/", "", testenv::TarEntry::Folder},
                                     {"files/public/index.php", "neu"},
                                     {"files/public/video.mp4", std::string(32 << 20, 'v')},
                                     {"files/public/danach.txt", "danach"},
                                     {"db/bak_gone.sql", "CREATE TABLE t (i INT);"}}),
                     0600);
  LogBuf log;
  const base::Error e = hostagent::backupRestore(&log, kBakDomain, name, true, true);
  // Only the start and the end of the message are compared, since the amount of free space in
  // between depends on the file system's own overhead.
  EXPECT_EQ(e.text().rfind("nicht genug freier Speicherplatz für die Wiederherstellung: die Dateien der Sicherung "
                           "brauchen 32,0 MB, frei sind ",
                           0),
            0u)
      << e.text();
  EXPECT_TRUE(e.text().ends_with(" für den Server) – nichts wurde wiederhergestellt")) << e.text();
  EXPECT_EQ(log.text, "");  // the database was not reached
  EXPECT_EQ(testenv::ReadText(here + "/public/index.php"), "alt");
  std::vector<std::string> top;
  for (const auto& [path, what] : treeOf(here)) top.push_back(path);
  // Only the old page is left: no staging folder and no folder with the previous state. treeOf
  // returns the paths sorted, so the order is fixed.
  EXPECT_EQ(top, (std::vector<std::string>{"public", "public/index.php"}));
}

// A 200 KB file whose map puts 100 MiB of data past its end, restored onto
// a disk of 50 MB: the free-space check sees only what the header keeps of
// the map, so the blocks themselves are refused before one is written, and
// the disk stays as empty as it was. Its download fails the same way.
TEST_F(BackupSystem, DataPastAFilesEndNeitherFillsTheDiskNorReachesTheDownload) {
  const systest::SmallSites disk{stack->scratch().sub("klein50"), "50m"};
  ASSERT_TRUE(disk.mounted()) << disk.failure();
  const std::string& small = disk.path();
  const std::string here = small + "/" + kBakDomain;
  ASSERT_FALSE(base::MkdirAll(here + "/public", 0755));
  testenv::WriteText(here + "/public/index.php", "alt");
  // Counts the space in use on the disk from all free blocks, including those reserved for root,
  // because the restore runs as root and could fill those too.
  const auto used = [&] {
    struct statvfs fs;
    EXPECT_EQ(::statvfs(small.c_str(), &fs), 0);
    return static_cast<int64_t>(fs.f_blocks - fs.f_bfree) * static_cast<int64_t>(fs.f_frsize);
  };
  const int64_t usedBefore = used();
  ASSERT_FALSE(base::MkdirAll(hostagent::backupDir(kBakDomain), 0700));
  const std::string name = std::string(kBakDomain) + "-20240101-000000.tar.gz";
  const std::string archive = hostagent::backupDir(kBakDomain) + "/" + name;
  constexpr int64_t kPast = int64_t{100} << 20;
  // The stored bytes match the map in number, 4,096 plus 100 MiB, so the archive is consistent up
  // to this point. Only the second region's start, 300,000, lies behind the file's length of
  // 204,800.
  testenv::WriteText(archive,
                     testenv::Gzip(testenv::TarMember("files/public/", '5', "", 0755) +
                                   testenv::TarMember("files/public/index.php", '0', "neu") +
                                   testenv::SparseMember("files/public/klein.bin", 200 << 10, {{0, 4096}, {300000, kPast}},
                                                         std::string(4096 + kPast, 'z')) +
                                   testenv::TarEnd()),
                     0600);
  const std::string want =
      "Archiv ist beschädigt: files/public/klein.bin: Daten ab Byte 300000 liegen hinter dem Ende der Datei (204800 "
      "Bytes)";
  LogBuf log;
  EXPECT_EQ(hostagent::backupRestore(&log, kBakDomain, name, true, false).text(), want);
  EXPECT_EQ(log.text, "");
  // A little slack for folders and the small page. A restore that wrote the blocks first and
  // failed afterwards would exceed it by far if it left them there.
  EXPECT_LE(used(), usedBefore + (64 << 10));
  EXPECT_EQ(testenv::ReadText(here + "/public/index.php"), "alt");
  std::vector<std::string> top;
  for (const auto& [path, what] : treeOf(here)) top.push_back(path);
  EXPECT_EQ(top, (std::vector<std::string>{"public", "public/index.php"}));

  const std::string download = stack->scratch().sub("klein-files.tar.gz");
  const int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(download.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  // The download takes the part out of the archive from one descriptor to another and must end
  // with the same message as the restore. Its output lies in the scratch folder, so the small disk
  // plays no role here.
  EXPECT_EQ(hostagent::extractPart(in, out, "files").text(), want);
  ::close(in);
  ::close(out);
}

TEST_F(BackupSystem, FailingDumpLeavesNoArchive) {
  LogBuf log;
  // The database is not created anywhere, so the dump fails after the backup has begun. The list
  // checks for a finished archive, and the tree below also for temporary files that the list might
  // not show.
  auto made = hostagent::backupCreate(&log, kBakDomain, true, std::vector<std::string>{"bak_missing"}, false, options());
  EXPECT_EQ(made.err.text().rfind("Dump von bak_missing: ", 0), 0u) << made.err.text();
  EXPECT_TRUE(hostagent::backupList(kBakDomain).empty());
  EXPECT_TRUE(treeOf(hostagent::backupDir(kBakDomain)).empty());
}

TEST_F(BackupSystem, FailingImportStopsTheRestoreAndLeavesNoStaging) {
  ASSERT_EQ(RootSQL("CREATE DATABASE IF NOT EXISTS bak_bad;").status, 0);
  ASSERT_FALSE(base::MkdirAll(hostagent::backupDir(kBakDomain), 0700));
  const std::string name = std::string(kBakDomain) + "-20240101-000000.tar.gz";
  // A dump far larger than a pipe, so the client gives up while more is
  // still coming.
  std::string dump = "DIES IST KEIN SQL;\n";
  while (dump.size() < (4u << 20)) dump += "INSERT INTO nirgends VALUES (1);\n";
  testenv::WriteText(hostagent::backupDir(kBakDomain) + "/" + name,
                     testenv::TarGz({{"files/public/", "", testenv::TarEntry::Folder},
                                     {"files/public/neu.txt", "neu"},
                                     {"db/bak_bad.sql", dump}}),
                     0600);
  LogBuf log;
  const base::Error e = hostagent::backupRestore(&log, kBakDomain, name, true, true);
  EXPECT_EQ(e.text().rfind("Import in bak_bad: ", 0), 0u) << e.text();
  // The database import comes before the swap of the folders. When it fails, the files already
  // unpacked must not appear in the live site.
  EXPECT_FALSE(base::FileExists(site + "/public/neu.txt"));
  std::vector<std::string> top;
  // Only the names at the top are collected. They are the four folders from SetUp, so neither a
  // staging folder nor one with a previous state has been left.
  for (const auto& [path, what] : treeOf(site)) {
    if (path.find('/') == std::string::npos) top.push_back(path);
  }
  EXPECT_EQ(top, (std::vector<std::string>{"logs", "private", "public", "tmp"}));
  ASSERT_EQ(RootSQL("DROP DATABASE bak_bad;").status, 0);
}

// The database step feeds a dump to the client as root: the client's own
// commands in it do nothing; those the sandbox refuses end the restore, and
// \e, which it allows, finds an editor that does nothing.
TEST_F(BackupSystem, ClientCommandsInARestoredDumpDoNothing) {
  ASSERT_EQ(RootSQL("CREATE DATABASE IF NOT EXISTS bak_evil;").status, 0);
  ASSERT_FALSE(base::MkdirAll(hostagent::backupDir(kBakDomain), 0700));
  const std::string touched = stack->scratch().sub("restore-touched"), teed = stack->scratch().sub("restore-teed");
  const std::string editor = stack->scratch().sub("editor.sh"), edited = stack->scratch().sub("restore-edited");
  // The script is executable and would work if it were started, so the missing file at the end
  // shows that it was not run, rather than that it could not run.
  testenv::WriteText(editor, "#!/bin/sh\ntouch " + edited + "\n", 0755);
  int n = 0;
  // Each command stands between two CREATE TABLE statements. t1 must exist, which shows that the
  // client was reading the dump, and t2 must not, which shows that it stopped at the command. The
  // dump is restored three times, hence IF NOT EXISTS for t1, and n gives each archive a name of
  // its own.
  for (const std::string& command : std::vector<std::string>{"\\! touch " + touched, "\\. /etc/shadow", "\\T " + teed}) {
    const std::string name = std::string(kBakDomain) + "-20240101-00000" + std::to_string(n++) + ".tar.gz";
    testenv::WriteText(hostagent::backupDir(kBakDomain) + "/" + name,
                       testenv::TarGz({{"db/bak_evil.sql", "CREATE TABLE IF NOT EXISTS t1 (i INT);\n" + command +
                                                               "\nCREATE TABLE t2 (i INT);\n"},
                                       testenv::ManifestEntry()}),
                       0600);
    LogBuf log;
    const base::Error e = hostagent::backupRestore(&log, kBakDomain, name, false, true);
    EXPECT_EQ(e.text(),
              "Import in bak_evil: die Datei enthält Befehle des MariaDB-Programms (etwa \\!, \\. oder \\T) – sie "
              "werden aus Sicherheitsgründen nicht ausgeführt, der Import wurde abgebrochen")
        << command;
  }
  EXPECT_FALSE(base::FileExists(touched));
  EXPECT_FALSE(base::FileExists(teed));
  EXPECT_EQ(RootSQL("SHOW TABLES FROM bak_evil;").output, "t1");

  const std::string name = std::string(kBakDomain) + "-20240101-000009.tar.gz";
  testenv::WriteText(hostagent::backupDir(kBakDomain) + "/" + name,
                     testenv::TarGz({{"db/bak_evil.sql", "\\e\nCREATE TABLE t3 (i INT);\n"}, testenv::ManifestEntry()}),
                     0600);
  ::setenv("EDITOR", editor.c_str(), 1);
  ::setenv("VISUAL", editor.c_str(), 1);
  // The editor variables are set in this process, from which a started client could inherit them.
  // They are removed right after the call and before any check can end the test, so later tests do
  // not see them.
  LogBuf log;
  const base::Error e = hostagent::backupRestore(&log, kBakDomain, name, false, true);
  ::unsetenv("EDITOR");
  ::unsetenv("VISUAL");
  EXPECT_FALSE(e) << e.text();
  EXPECT_FALSE(base::FileExists(edited));
  // t3 was created although it follows the \e line, so the client ignored the command and went on
  // reading. t2 is still missing from the earlier runs.
  EXPECT_EQ(RootSQL("SHOW TABLES FROM bak_evil;").output, "t1\nt3");
  ASSERT_EQ(RootSQL("DROP DATABASE bak_evil;").status, 0);
}

TEST_F(BackupSystem, GrowingFileIsCutToItsHeaderAndSaid) {
  const std::string grow = site + "/public/growing.log";
  // 8 MiB give the backup enough to read that the writer adds lines in the meantime. The header
  // with the file's size goes into the archive before the content, so additional bytes have no
  // place there.
  testenv::WriteText(grow, std::string(8 << 20, 'a'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    FILE* f = std::fopen(grow.c_str(), "a");
    while (!stop) {
      std::fputs("noch eine Zeile\n", f);
      std::fflush(f);
    }
    std::fclose(f);
  });
  LogBuf log;
  auto made = hostagent::backupCreate(&log, kBakDomain, true, std::nullopt, false, options());
  // The writer is stopped and joined before the first ASSERT: leaving the test with a thread still
  // joinable would end the whole program.
  stop = true;
  writer.join();
  ASSERT_FALSE(made.err) << made.err.text();
  const std::string archive = hostagent::backupDir(kBakDomain) + "/" + made.value.file;
  // gzip checks the compressed stream and tar the structure in it. A member with more or fewer
  // bytes than its header says would move the next header to a wrong place, and the listing would
  // fail.
  EXPECT_EQ(RunTool("gzip", {"-t", archive}).status, 0);
  const systest::Ran listed = RunTool("tar", {"tzvf", archive});
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(log.text.find("Hinweis: files/public/growing.log ist während der Sicherung gewachsen"), std::string::npos)
      << log.text;
}

TEST_F(BackupSystem, CopiesReachTheServerAndOldOnesArePruned) {
  authorize();
  const std::string folder = remote() + "/" + kBakDomain;
  ASSERT_FALSE(base::MkdirAll(folder, 0755));
  // Not archives of this site: never deleted.
  testenv::WriteText(folder + "/notiz.txt", "x");
  testenv::WriteText(folder + "/other.test-20000101-000000.tar.gz", "x");
  testenv::WriteText(folder + "/" + std::string(kBakDomain) + "-20000101-000000.tar.gz", "alt");

  // Two copies are kept on the server. The path ends in a slash on purpose; the line checked in
  // the log below shows that it is not doubled before the site's folder.
  const auto target = sftpTarget(2, remote() + "/");
  LogBuf log;
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    auto r = hostagent::backupCreate(&log, kBakDomain, true, std::nullopt, false, options(target));
    ASSERT_FALSE(r.err) << r.err.text() << "\n" << log.text;
    EXPECT_EQ(r.value.remote, "ok");
    made.push_back(r.value.file);
  }
  std::vector<std::string> remote;
  for (const auto& [name, what] : treeOf(folder)) remote.push_back(name);
  // The first backup finds one old copy and has two in all, so nothing goes. The second removes
  // the one from the year 2000 and the third the first of this run. The last two stay, and so do
  // the two files whose names do not match this site.
  EXPECT_EQ(remote, (std::vector<std::string>{made[2 - 1], made[2], "notiz.txt", "other.test-20000101-000000.tar.gz"}));
  // The copy is compared byte for byte with the local archive, so a file cut short under the right
  // name would be noticed.
  EXPECT_EQ(testenv::ReadText(folder + "/" + made[2]),
            testenv::ReadText(hostagent::backupDir(kBakDomain) + "/" + made[2]));
  EXPECT_NE(log.text.find("Kopiere auf root@127.0.0.1:" + folder + " …\n"), std::string::npos) << log.text;
  EXPECT_NE(log.text.find("1 alte Kopie(n) auf dem Ziel gelöscht.\n"), std::string::npos) << log.text;
  // The host key was recorded on first contact.
  EXPECT_NE(testenv::ReadText(hostagent::knownHostsPath()).find("ssh-ed25519"), std::string::npos);
  // The local rule (keep 10) is the local one.
  EXPECT_EQ(hostagent::backupList(kBakDomain).size(), 3u);
}

TEST_F(BackupSystem, FailedCopiesFailTheBackupButKeepTheArchive) {
  // The key is set up here too, so that the first case fails at the folder and not already at the
  // login.
  authorize();
  // A file where the site's folder should be: the upload itself fails.
  ASSERT_FALSE(base::MkdirAll(remote() + "/blocked", 0755));
  testenv::WriteText(remote() + "/blocked/" + kBakDomain, "kein Ordner");
  struct Case {
    const char* what;
    hostagent::BackupTarget target;
  } cases[] = {
      {"upload refused", sftpTarget(0, remote() + "/blocked")},
      {"server down", hostagent::BackupTarget{"sftp", "127.0.0.1", 1, "root", "", 0}},
  };
  for (const auto& c : cases) {
    // Each case starts without archives, so the single entry expected below belongs to its own
    // backup.
    testenv::RemoveAll(hostagent::backupDir(kBakDomain));
    LogBuf log;
    auto r = hostagent::backupCreate(&log, kBakDomain, true, std::nullopt, false, options(c.target));
    ASSERT_TRUE(r.err) << c.what;
    EXPECT_EQ(r.err.text().rfind("Sicherung lokal erstellt, aber Kopie auf das Ziel fehlgeschlagen: SFTP: ", 0), 0u)
        << c.what << ": " << r.err.text();
    // Even with an error set, the value is filled in: remote holds the reason where a successful
    // copy has "ok". The list returns the same text, so the failure is still visible after the job
    // has ended.
    EXPECT_EQ(r.value.remote.rfind("SFTP: ", 0), 0u) << c.what;
    const auto listed = hostagent::backupList(kBakDomain);
    ASSERT_EQ(listed.size(), 1u) << c.what;
    EXPECT_EQ(listed[0].remote, r.value.remote) << c.what;
    EXPECT_NE(log.text.find("Kopie auf das Ziel fehlgeschlagen: SFTP: "), std::string::npos) << log.text;
  }
}

}  // namespace

namespace {

// A chain of levels folders "d" below folder, made by the site's own user
// the way PHP in a loop would: each one relative to the one before.
bool deepTreeAsSiteUser(const std::string& folder, size_t levels) {
  // Returns true only if the complete chain was built. Without the site's user nothing is created.
  const auto uid = systest::UserID(hostagent::SysUser(kBakDomain));
  if (!uid) return false;
  // The change of user happens in a child so that the test itself remains root. The child leaves
  // only through _exit, with a number for the step that failed, so it runs no destructors or test
  // code inherited from the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before giving up root: public itself is closed to others.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(*uid) != 0) ::_exit(2);
    const int near = fd < 0 ? -1 : ::openat(fd, "near.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (near < 0 || ::write(near, "nah", 3) != 3) ::_exit(3);
    ::close(near);
    // One descriptor is open at a time, and each step uses it as its starting point. A path
    // 100,000 levels deep would have about 200,000 characters, far more than the 4,096 that Linux
    // accepts in one call.
    for (size_t i = 0; i < levels; ++i) {
      const int next = ::mkdirat(fd, "d", 0755) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      if (next < 0) ::_exit(4);
      ::close(fd);
      fd = next;
    }
    const int leaf = ::openat(fd, "tief.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ::_exit(leaf >= 0 ? 0 : 5);
  }
  int status = 0;
  // pid is tested first, because waitpid with the -1 of a failed fork would wait for any child,
  // possibly one of the servers.
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(BackupSystem, AHundredThousandLevelTreeIsBackedUpToTheDepthLimitAndTheRestOfTheSiteWhole) {
  const std::string deep = site + "/public/deep";
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  // Gone again whatever happens below; no path call reaches that deep.
  struct Remove {
    std::string site;
    ~Remove() {
      base::nofollow::Dir pub(::open((site + "/public").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      base::nofollow::RemoveTreeAt(pub, "deep");
    }
  } remove{site};
  const auto uid = systest::UserID(hostagent::SysUser(kBakDomain));
  ASSERT_TRUE(uid);
  // The folder was created by root, and the child can only write in it once it belongs to the
  // site's user. The group stays as it is, which is what -1 means to chown.
  ASSERT_EQ(::chown(deep.c_str(), *uid, static_cast<gid_t>(-1)), 0);
  ASSERT_TRUE(deepTreeAsSiteUser(deep, 100000));

  LogBuf log;
  auto made = hostagent::backupCreate(&log, kBakDomain, true, {}, false, options());
  // Messages show only the start or the end of the log, since a single path from this tree can be
  // very long.
  ASSERT_FALSE(made.err) << made.err.text() << "\n" << log.text.substr(0, 2000);
  EXPECT_NE(log.text.find("Hinweis: Ordner zu tief verschachtelt (mehr als 1024 Ebenen): public/deep/d/d/d"),
            std::string::npos)
      << log.text.substr(0, 2000);
  EXPECT_NE(log.text.find(" – nicht gesichert.\n"), std::string::npos);
  EXPECT_NE(log.text.find("Archiv " + made.value.file), std::string::npos);
  // One folder's content left out, named by the start of its path.
  ASSERT_EQ(made.value.left_out.size(), 1u);
  EXPECT_EQ(made.value.left_out_count, 1);
  // The full path would have thousands of characters, so the result keeps its beginning and marks
  // the cut with an ellipsis. The last line of the log uses the same shortened text.
  EXPECT_EQ(made.value.left_out[0].path.rfind("public/deep/d/d/d", 0), 0u) << made.value.left_out[0].path;
  EXPECT_TRUE(made.value.left_out[0].path.ends_with("…")) << made.value.left_out[0].path;
  EXPECT_EQ(made.value.left_out[0].reason, "Inhalt tiefer als 1024 Ebenen");
  EXPECT_TRUE(log.text.ends_with("Hinweis: 1 Eintrag nicht gesichert: " + made.value.left_out[0].path +
                                 " (Inhalt tiefer als 1024 Ebenen).\n"))
      << log.text.substr(log.text.size() > 2000 ? log.text.size() - 2000 : 0);

  const std::string archive = hostagent::backupDir(kBakDomain) + "/" + made.value.file;
  const systest::Ran listed = RunTool("tar", {"tzf", archive});
  ASSERT_EQ(listed.status, 0) << listed.output.substr(0, 2000);
  EXPECT_NE(listed.output.find("files/public/index.php\n"), std::string::npos);
  EXPECT_NE(listed.output.find("files/private/config.ini\n"), std::string::npos);
  EXPECT_NE(listed.output.find("files/public/deep/near.txt\n"), std::string::npos);
  // The walk starts at "public": public/deep lies one level down, and the
  // deepest folder kept is level 1024 below "public".
  std::string chain = "files/public/deep";
  // public/deep is level 1, and 1,023 further folders lead to level 1,024. That folder itself is
  // in the archive, but its content is not, so one more "/d/" must not appear. The line breaks in
  // the search make sure that the whole path matches and not just a part of a longer one.
  for (int i = 0; i < 1023; ++i) chain += "/d";
  EXPECT_NE(listed.output.find("\n" + chain + "/\n"), std::string::npos);
  EXPECT_EQ(listed.output.find(chain + "/d/"), std::string::npos);
  EXPECT_EQ(listed.output.find("tief.txt"), std::string::npos);
  EXPECT_NE(listed.output.find("backup.json\n"), std::string::npos);
}

}  // namespace
