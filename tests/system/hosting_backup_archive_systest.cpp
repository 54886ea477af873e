// The archive's checks on both sides, as root on memory disks: every kind
// of file a site keeps comes back from its backup through the panel's
// restore and through GNU tar alike, files with holes around the most map
// entries a member takes included; and maps crafted so that the tar
// library keeps only part of them never write more onto a small disk than
// the restore's space check counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "hosting/hostagent/backup/archive_part.h"
#include "hosting/hostagent/backup/backup_create.h"
#include "hosting/hostagent/backup/backup_paths.h"
#include "hosting/hostagent/backup/backup_restore.h"
#include "hosting/hostagent/backup/sparse_files.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "support/crafted_tar.h"
#include "support/data_map.h"
#include "support/machine.h"
#include "support/site_disks.h"
#include "support/stack.h"
#include "support/testenv.h"
#include "support/text_writer.h"

namespace {

namespace fs = std::filesystem;
using systest::RunTool;
using LogBuf = testenv::TextWriter;

constexpr const char* kArchiveDomain = "archiv.test";
constexpr int64_t kArchivePage = 4096;

// What a file holds, read by its data regions: the digest of its blocks
// that are not all zeros, each with its place. Two files that read the
// same have the same digest whatever their holes, and a terabyte of holes
// costs nothing to read.
std::string contentDigest(const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "unlesbar";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  const std::vector<char> zeros(kArchivePage);
  for (off_t at = 0, data; at < size && (data = ::lseek(fd, at, SEEK_DATA)) >= 0;) {
    const off_t hole = std::min<off_t>(::lseek(fd, data, SEEK_HOLE), size);
    for (off_t block = data - data % kArchivePage; block < hole; block += kArchivePage) {
      const size_t n = static_cast<size_t>(std::min<off_t>(kArchivePage, size - block));
      if (::pread(fd, buf.data(), n, block) != static_cast<ssize_t>(n)) break;
      if (std::memcmp(buf.data(), zeros.data(), n) == 0) continue;
      const std::string place = std::to_string(block) + ":";
      EVP_DigestUpdate(md, place.data(), place.size());
      EVP_DigestUpdate(md, buf.data(), n);
    }
    at = hole;
  }
  ::close(fd);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, d, &len);
  EVP_MD_CTX_free(md);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d), len));
}

// path -> type, mode, length, time and content of everything below root
// but the top-level entries a restore leaves alone.
std::map<std::string, std::string> restorableTree(const std::string& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().string().substr(root.size() + 1);
    const std::string top = rel.substr(0, rel.find('/'));
    if (!hostagent::backupEntry(top, false)) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      what = "link " + fs::read_symlink(it->path(), ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      what = "dir " + what;
    } else {
      what = "file " + what + " " + std::to_string(st.st_size) + " @" + std::to_string(st.st_mtim.tv_sec) + " " +
             contentDigest(it->path(), st.st_size);
    }
    tree[rel] = what;
  }
  return tree;
}

class BackupArchive : public systest::StackTest<BackupArchive> {
 protected:
  static void SetUpTestSuite() {
    stack = systest::Stack::Open(
        {.asRoot = "backs up and restores as root, mounts memory disks", .tools = {"tar", "useradd"}},
        systest::kNoServers, {hostagent::SysUser(kArchiveDomain)}, [](systest::Stack& s) -> std::string {
          s.snap().keepTree("/var/backups/kovra");
          if (!systest::UserID(hostagent::SysUser(kArchiveDomain))) {
            (void)RunTool("useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                                      hostagent::SysUser(kArchiveDomain)});
          }
          sites = std::make_unique<systest::MemorySites>();
          return "";
        });
  }
  static void TearDownTestSuite() {
    StackTest::TearDownTestSuite();
    sites.reset();
  }
  void SetUp() override {
    StackTest::SetUp();
    if (IsSkipped()) return;
    site = hostagent::siteFolder(kArchiveDomain);
    testenv::RemoveAll(site);
    testenv::RemoveAll(hostagent::backupDir(kArchiveDomain));
    ASSERT_FALSE(base::MkdirAll(site + "/public", 02750));
    ASSERT_EQ(::chmod((site + "/public").c_str(), 02750), 0);
  }
  void TearDown() override {
    if (!site.empty()) testenv::RemoveAll(site);
    testenv::RemoveAll(hostagent::backupDir(kArchiveDomain));
  }

  static hostagent::BackupOptions options() {
    hostagent::BackupOptions o;
    o.retention = {10, 0, 0, 0};
    o.kind = "manuell";
    return o;
  }

  // A file of pages at the given offsets, each headed by its number, and
  // size bytes long.
  static void pages(const std::string& path, const std::vector<int64_t>& at, int64_t size, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    std::string page(kArchivePage, '\0');
    for (size_t i = 0; i < at.size(); ++i) {
      std::snprintf(page.data(), page.size(), "Seite %zu", i);
      ASSERT_EQ(::pwrite(fd, page.data(), page.size(), at[i]), kArchivePage);
    }
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  // The site on disk holding only public/index.php, "alt"; its folder.
  static std::string oldSiteOn(const systest::SmallSites& disk) {
    const std::string here = disk.path() + "/" + kArchiveDomain;
    EXPECT_FALSE(base::MkdirAll(here + "/public", 0755));
    testenv::WriteText(here + "/public/index.php", "alt");
    return here;
  }

  static inline std::unique_ptr<systest::MemorySites> sites;
  std::string site;
};

// Holes at the start, in the middle and at the end, a file of holes alone,
// empty files, names past every header field, links, deep folders; and a
// file that ends in a hole with one region fewer, as many and one more
// than its map may hold as the tar library writes it (the empty entry it
// adds for the hole at the end counted). The archive restores with the
// panel and with GNU tar to the same tree, and the panel's restore gives
// each file with holes back the room it took, no more.
TEST_F(BackupArchive, EveryKindOfFileComesBackWithThePanelAndWithGnuTar) {
  constexpr int64_t kMost = int64_t{hostagent::kMaxRegions};
  const std::string pub = site + "/public";
  const std::string longDir = pub + "/" + std::string(150, 'o');
  std::string deep = pub + "/tief";
  for (int i = 0; i < 60; ++i) deep += "/ebene" + std::to_string(i);
  for (const std::string& d : {longDir, deep, site + "/private"}) ASSERT_FALSE(base::MkdirAll(d, 0750));
  pages(pub + "/loch-vorn.bin", {int64_t{1} << 20}, (int64_t{1} << 20) + kArchivePage);
  pages(pub + "/loch-mitte.bin", {0, int64_t{3} << 20}, (int64_t{3} << 20) + 100, 0600);
  pages(pub + "/loch-hinten.bin", {0}, int64_t{5} << 20);
  pages(pub + "/nur-loch.bin", {}, int64_t{1} << 30);
  testenv::WriteText(pub + "/leer.txt", "");
  testenv::WriteText(longDir + "/" + std::string(200, 'n') + ".txt", "langer Name", 0640);
  testenv::WriteText(pub + "/grüße\nzeile.txt", "Umbruch im Namen");
  testenv::WriteText(deep + "/unten.txt", "ganz unten", 0600);
  testenv::WriteText(site + "/private/config.ini", "geheim=1\n", 0640);
  ASSERT_EQ(::symlink("../private/config.ini", (pub + "/config-link").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (pub + "/passwd-link").c_str()), 0);
  ASSERT_EQ(::symlink("gibt-es-nicht", (pub + "/ins-leere").c_str()), 0);

  const std::string regions = pub + "/bereiche.img";
  for (const int64_t n : {kMost - 1, kMost, kMost + 1}) {
    SCOPED_TRACE(std::to_string(n) + " data regions and a hole at the end");
    std::vector<int64_t> at;
    for (int64_t i = 0; i < n; ++i) at.push_back(2 * kArchivePage * i);
    pages(regions, at, 2 * kArchivePage * n);
    const testenv::DataMap before = testenv::ReadDataMap(regions);
    ASSERT_EQ(before.regions.size(), static_cast<size_t>(n)) << "the sites' file system keeps no holes";
    const auto tree = restorableTree(site);

    LogBuf log;
    auto made = hostagent::backupCreate(&log, kArchiveDomain, true, std::nullopt, false, options());
    ASSERT_FALSE(made.err) << made.err.text() << "\n" << log.text;
    const std::string archive = hostagent::backupDir(kArchiveDomain) + "/" + made.value.file;

    const std::string byTar = stack->scratch().sub("gnu-tar");
    ASSERT_FALSE(base::MkdirAll(byTar, 0700));
    const systest::Ran extracted = RunTool("tar", {"-xzf", archive, "-C", byTar});
    EXPECT_EQ(extracted.status, 0) << extracted.output;
    // For names outside the locale's character set the library marks the
    // header's names as bytes; GNU tar 1.34 does not know that mark, says
    // so and takes the bytes as they are. Nothing else may be said.
    std::string said = extracted.output;
    for (const std::string mark = "tar: Ignoring unknown extended header keyword 'hdrcharset'\n";
         said.find(mark) != std::string::npos;) {
      said.erase(said.find(mark), mark.size());
    }
    EXPECT_EQ(said, "");
    EXPECT_EQ(restorableTree(byTar + "/files"), tree);
    testenv::RemoveAll(byTar);

    ASSERT_EQ(::unlink(regions.c_str()), 0);
    testenv::WriteText(pub + "/leer.txt", "nach der Sicherung");
    log.text.clear();
    ASSERT_FALSE(hostagent::backupRestore(&log, kArchiveDomain, made.value.file, true, false)) << log.text;
    EXPECT_EQ(restorableTree(site), tree);
    const testenv::DataMap after = testenv::ReadDataMap(regions);
    EXPECT_EQ(after.regions, before.regions);
    EXPECT_EQ(after.onDisk, before.onDisk);
    for (const char* name : {"loch-vorn.bin", "loch-mitte.bin", "loch-hinten.bin", "nur-loch.bin"}) {
      EXPECT_LE(testenv::ReadDataMap(pub + "/" + name).onDisk, 2 * kArchivePage) << name;
    }
    for (const auto& e : fs::directory_iterator(site)) {
      if (e.path().filename().string().starts_with("vor-wiederherstellung-")) testenv::RemoveAll(e.path());
    }
    testenv::RemoveAll(hostagent::backupDir(kArchiveDomain));
  }
}

std::string craftedArchive(const std::string& member) {
  return testenv::Gzip(testenv::TarMember("files/public/", '5', "", 0755) +
                           testenv::TarMember("files/public/index.php", '0', "neu") + member + testenv::TarManifest() +
                           testenv::TarEnd(),
                       1);
}

// A map of [0,1] [size,0] [1,size-1] is kept by the tar library as its
// first two entries; the space check counts one block, while the library
// still hands out the whole file. In each form the blocks past what the
// header declares are refused before one is written: a disk far smaller
// than the file stays as empty as it was.
TEST_F(BackupArchive, AMapTheLibraryKeepsInPartFillsNoDisk) {
  const systest::SmallSites disk{stack->scratch().sub("klein"), "16m"};
  ASSERT_TRUE(disk.mounted()) << disk.failure();
  const std::string here = oldSiteOn(disk);
  const int64_t usedBefore = disk.used();
  ASSERT_FALSE(base::MkdirAll(hostagent::backupDir(kArchiveDomain), 0700));
  constexpr int64_t kSize = int64_t{48} << 20;
  const std::string stored(static_cast<size_t>(kSize), 'z');
  int n = 0;
  for (const auto form : testenv::kSparseForms) {
    SCOPED_TRACE(testenv::SparseFormName(form));
    const std::string name = std::string(kArchiveDomain) + "-20240101-00000" + std::to_string(n++) + ".tar.gz";
    const std::string archive = hostagent::backupDir(kArchiveDomain) + "/" + name;
    testenv::WriteText(archive,
                       craftedArchive(testenv::SparseMemberIn(form, "files/public/klein.bin", kSize,
                                                              {{0, 1}, {kSize, 0}, {1, kSize - 1}}, stored)),
                       0600);
    const std::string want =
        "Archiv ist beschädigt: files/public/klein.bin: Daten ab Byte 1 liegen "
        "außerhalb der angegebenen Datenbereiche";
    LogBuf log;
    EXPECT_EQ(hostagent::backupRestore(&log, kArchiveDomain, name, true, false).text(), want);
    EXPECT_LE(disk.used(), usedBefore + (64 << 10));
    EXPECT_EQ(testenv::ReadText(here + "/public/index.php"), "alt");
    const int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(stack->scratch().sub("teil.tar.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(hostagent::extractPart(in, out, "files").text(), want);
    ::close(in);
    ::close(out);
  }
}

// A seeded run of crafted maps in all four forms (entries in order and
// out of it, overlapping, empty, past the length or reaching across it,
// and stored data that matches its map or not) restored onto a disk that
// the data offered would overrun many times over: whatever a restore
// takes, it never writes more than its space check counted, so it never
// meets the full disk; and it leaves nothing behind when it refuses.
TEST_F(BackupArchive, CraftedMapsNeverWriteMoreThanTheSpaceCheckCounted) {
  const systest::SmallSites disk{stack->scratch().sub("fuzz"), "8m"};
  ASSERT_TRUE(disk.mounted()) << disk.failure();
  const std::string here = oldSiteOn(disk);
  // What is left free is the server's reserve and 1 MiB for the restore.
  struct statvfs st;
  ASSERT_EQ(::statvfs(disk.path().c_str(), &st), 0);
  const int64_t size = static_cast<int64_t>(st.f_blocks * st.f_frsize);
  const int64_t freeNow = static_cast<int64_t>(st.f_bavail * st.f_frsize);
  const int64_t ballast = freeNow - size / 20 - (int64_t{1} << 20);
  ASSERT_GT(ballast, 0);
  testenv::WriteText(disk.path() + "/ballast", std::string(static_cast<size_t>(ballast), 'b'));
  const int64_t usedBefore = disk.used();
  ASSERT_FALSE(base::MkdirAll(hostagent::backupDir(kArchiveDomain), 0700));
  const std::string name = std::string(kArchiveDomain) + "-20240101-000000.tar.gz";
  const std::string archive = hostagent::backupDir(kArchiveDomain) + "/" + name;

  std::mt19937_64 rng(0x5eed2024);
  const auto below = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  std::map<std::string, int> outcomes;
  for (int round = 0; round < 120; ++round) {
    const auto form = testenv::kSparseForms[below(4)];
    const int64_t realSize = kArchivePage * (1 + below(1024));
    testenv::TarRegions map;
    int64_t end = 0, sum = 0;
    for (int64_t k = 1 + below(5); k > 0; --k) {
      int64_t offset = end + kArchivePage * below(16),
              length = below(8) == 0 ? below(int64_t{3} << 20) : 1 + below(64 << 10);
      switch (below(8)) {
        case 0:
          offset = map.empty() ? 0 : map.back().first + map.back().second / 2;
          break;  // overlapping
        case 1:
          offset = realSize, length = 0;
          break;  // the empty end entry
        case 2:
          offset = realSize + below(1 << 20);
          break;  // past the length
        case 3:
          offset = map.empty() ? 0 : below(map.back().first + 1);
          break;  // out of order
        case 4:
          length = int64_t{1} << 40;
          break;  // beyond any disk
        default:
          break;
      }
      map.emplace_back(offset, length);
      end = offset + length;
      sum = sum > (int64_t{1} << 41) ? sum : sum + length;
    }
    // Mostly the data the map declares, so that the library reads the map;
    // sometimes other than that, which the guard in front of it refuses.
    int64_t stored = sum <= (int64_t{4} << 20) ? sum : below(int64_t{2} << 20);
    if (below(8) == 0) stored = std::max<int64_t>(0, stored + below(1 << 16) - (1 << 15));
    const std::string member =
        testenv::SparseMemberIn(form, "files/public/x.bin", realSize, map,
                                std::string(static_cast<size_t>(stored), static_cast<char>('a' + round % 26)));
    testenv::WriteText(archive, craftedArchive(member), 0600);

    LogBuf log;
    const base::Error err = hostagent::backupRestore(&log, kArchiveDomain, name, true, false);
    const std::string outcome = !err                                                         ? "restored"
                                : err.text().starts_with("Archiv ist beschädigt: ")          ? "damaged"
                                : err.text().starts_with("nicht genug freier Speicherplatz") ? "too large"
                                                                                             : err.text();
    ++outcomes[outcome];
    std::string mapText;
    for (const auto& [o, l] : map) mapText += " [" + std::to_string(o) + "," + std::to_string(l) + "]";
    ASSERT_TRUE(outcome == "restored" || outcome == "damaged" || outcome == "too large")
        << testenv::SparseFormName(form) << " size " << realSize << " map" << mapText << " stored " << stored << ": "
        << err.text();
    // Back to the site as it was: the restored files out, the previous state
    // in.
    for (const auto& e : fs::directory_iterator(here)) {
      const std::string entry = e.path().filename().string();
      if (!entry.starts_with("vor-wiederherstellung-")) continue;
      testenv::RemoveAll(here + "/public");
      fs::rename(e.path() / "public", here + "/public");
      testenv::RemoveAll(e.path());
    }
    ASSERT_LE(disk.used(), usedBefore + (64 << 10)) << "left behind after" << mapText;
    ASSERT_EQ(testenv::ReadText(here + "/public/index.php"), "alt");
  }
  // The run reaches every outcome.
  EXPECT_GT(outcomes["restored"], 0);
  EXPECT_GT(outcomes["damaged"], 0);
  EXPECT_GT(outcomes["too large"], 0);
}

}  // namespace
