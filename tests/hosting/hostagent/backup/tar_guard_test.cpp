// The watch on an archive's tar stream: maps of data regions larger than
// the backup writes are refused before the tar library reads them, in every
// form the library knows, through a restore and a part download alike; and
// the archives GNU tar and Python write pass untouched.
#include "hosting/hostagent/backup/tar_guard.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "hosting/hostagent/backup/archive_part.h"
#include "hosting/hostagent/backup/backup_paths.h"
#include "hosting/hostagent/backup/backup_restore.h"
#include "hosting/hostagent/backup/sparse_files.h"
#include "support/crafted_tar.h"
#include "support/data_map.h"
#include "support/gzip_text.h"
#include "support/testenv.h"
#include "support/text_writer.h"
#include "test_mode_env.h"

namespace {

using testenv::PaxRecord;

constexpr int64_t kStep = 4096;  // one byte of data every kStep bytes
const std::string kSparseName = "files/public/dünn.bin";

// Mixed: an old GNU header whose extended header adds the last regions in
// the 0.0 form; the library lists both.
enum class Form { OldGnu, Pax00, Pax01, Pax10, Mixed };
// The 0.0 form takes some 50 bytes per region in an extended header, which
// the library reads only up to 1 MiB: this many fit.
constexpr int64_t kMost00 = 15000;

const char* formName(Form f) {
  switch (f) {
    case Form::OldGnu: return "GNU old";
    case Form::Pax00: return "pax 0.0";
    case Form::Pax01: return "pax 0.1";
    case Form::Pax10: return "pax 1.0";
    case Form::Mixed: return "GNU old with pax 0.0";
  }
  return "";
}

testenv::SparseForm sparseForm(Form f) {
  switch (f) {
    case Form::Pax00: return testenv::SparseForm::Pax00;
    case Form::Pax01: return testenv::SparseForm::Pax01;
    case Form::Pax10: return testenv::SparseForm::Pax10;
    default: return testenv::SparseForm::OldGnu;
  }
}

// A member of `regions` one-byte regions, one every kStep bytes, in the
// given form; for 1.0 the count line says `declared` (the map's lines and
// the data follow only for as many regions as are given).
std::string sparseMember(Form form, int64_t regions, int64_t declared = -1) {
  const int64_t realSize = regions * kStep;
  std::string data;
  testenv::TarRegions all;
  for (int64_t i = 0; i < regions; ++i) {
    data.push_back(static_cast<char>('a' + i % 26));
    all.push_back({i * kStep, 1});
  }
  if (form == Form::Mixed) {
    std::string records = PaxRecord("GNU.sparse.numblocks", std::to_string(kMost00));
    for (int64_t i = regions - kMost00; i < regions; ++i) {
      records += PaxRecord("GNU.sparse.offset", std::to_string(i * kStep)) + PaxRecord("GNU.sparse.numbytes", "1");
    }
    all.resize(static_cast<size_t>(regions - kMost00));
    return testenv::PaxMember(records) +
           testenv::SparseMemberIn(testenv::SparseForm::OldGnu, kSparseName, realSize, all, data);
  }
  if (form == Form::Pax10 && declared >= 0) {
    std::string map = std::to_string(declared) + "\n";
    for (const auto& [offset, length] : all) map += std::to_string(offset) + "\n" + std::to_string(length) + "\n";
    const std::string records = PaxRecord("GNU.sparse.major", "1") + PaxRecord("GNU.sparse.minor", "0") +
                                PaxRecord("GNU.sparse.name", kSparseName) +
                                PaxRecord("GNU.sparse.realsize", std::to_string(realSize));
    return testenv::PaxMember(records) +
           testenv::TarMember({.name = "GNUSparseFile.0/dünn.bin"}, testenv::TarPadded(map) + data);
  }
  return testenv::SparseMemberIn(sparseForm(form), kSparseName, realSize, all, data);
}

std::string siteArchive(const std::string& sparse) {
  return testenv::TarMember({.name = "files/public/index.php"}, "<?php echo 1;") + sparse + testenv::TarManifest() +
         testenv::TarEnd();
}

// The guard over a stream given in pieces of `piece` bytes.
base::Error guarded(const std::string& stream, size_t piece) {
  hostagent::TarGuard guard;
  for (size_t at = 0; at < stream.size(); at += piece) {
    if (base::Error err = guard.feed(stream.data() + at, std::min(piece, stream.size() - at))) return err;
  }
  return {};
}

const std::string kTooMany = "Datei " + kSparseName + " hat mehr als 65536 Datenbereiche";

struct HostileMap {
  Form form;
  int64_t regions;
  int64_t declared;
  std::string refusal;
};

constexpr int64_t kPastMost = int64_t{hostagent::kMaxRegions} + 1;
const HostileMap kHostile[] = {
    {Form::Pax10, 3, 2'000'000, kTooMany},  // refused at the count line, before its map
    {Form::Pax01, kPastMost, -1, kTooMany},
    // Too long for the library's extended headers before it is too many.
    {Form::Pax00, kPastMost, -1, "Zusatzkopf größer als 1 MiB"},
    {Form::OldGnu, kPastMost, -1, kTooMany},
    {Form::Mixed, kPastMost, -1, kTooMany},
};

// The most regions each form can hold for the library.
int64_t mostIn(Form form) { return form == Form::Pax00 ? kMost00 : int64_t{hostagent::kMaxRegions}; }
constexpr Form kForms[] = {Form::OldGnu, Form::Pax00, Form::Pax01, Form::Pax10, Form::Mixed};

class TarGuardRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    backup_test::EnterTestMode(dir);
    site = dir.sub("www/a.example");
    ASSERT_FALSE(base::MkdirAll(site + "/public", 0755));
    testenv::WriteText(site + "/public/index.php", "alt");
    ASSERT_FALSE(base::MkdirAll(hostagent::backupDir("a.example"), 0700));
  }
  void TearDown() override {
    backup_test::LeaveTestMode();
  }
  // The archive under the next free name of the site's backups.
  std::string place(const std::string& gz) {
    const std::string name = "a.example-20240102-0304" + std::to_string(10 + placed++) + ".tar.gz";
    testenv::WriteText(hostagent::backupDir("a.example") + "/" + name, gz, 0600);
    return name;
  }
  base::Error restore(const std::string& name) {
    testenv::TextWriter log;
    return hostagent::backupRestore(&log, "a.example", name, true, false);
  }
  base::Error download(const std::string& name) {
    const int in = ::open((hostagent::backupDir("a.example") + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(dir.sub("part.tar.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::Error err = hostagent::extractPart(in, out, "files");
    ::close(in);
    ::close(out);
    return err;
  }
  testenv::TempDir dir;
  std::string site;
  int placed = 0;
};

TEST(TarGuard, RefusesEveryFormOfAMapPastTheMostRegionsInAnyPieces) {
  for (const auto& h : kHostile) {
    SCOPED_TRACE(formName(h.form));
    const std::string stream = siteArchive(sparseMember(h.form, h.regions, h.declared));
    for (size_t piece : {size_t{1} << 18, size_t{4093}, size_t{1}}) {
      if (piece == 1 && h.form != Form::Pax10) continue;  // byte by byte only where it is quick
      EXPECT_EQ(guarded(stream, piece).text(), h.refusal) << piece;
    }
  }
}

TEST(TarGuard, TheMostRegionsPassInEveryForm) {
  for (Form form : kForms) {
    SCOPED_TRACE(formName(form));
    EXPECT_FALSE(guarded(siteArchive(sparseMember(form, mostIn(form))), 4093));
  }
}

// Headers that the library and other readers would frame differently.
TEST(TarGuard, RefusesFramingNoWriterMakes) {
  using testenv::PaxMember;
  using testenv::TarHeader;
  using testenv::TarMember;
  std::string badSum = TarMember({.name = "files/a"}, "x");
  badSum[0] = 'g';
  std::string longPax(1 << 20, 'a');
  struct Case {
    const char* what;
    std::string stream;
    std::string refusal;
  } cases[] = {
      {"damaged checksum", badSum, "Kopfblock mit falscher Prüfsumme"},
      {"hard link with data", TarMember({.name = "files/l", .type = '1', .link = "files/a"}, "data"),
       "harter Link files/l mit Inhalt"},
      {"two extended headers",
       PaxMember(PaxRecord("path", "files/a")) + PaxMember(PaxRecord("size", "5")) + TarMember({.name = "x"}, "hallo"),
       "zwei gleiche Zusatzköpfe vor einem Eintrag"},
      {"two long names",
       TarMember({.name = "././@LongLink", .type = 'L'}, "files/a") +
           TarMember({.name = "././@LongLink", .type = 'L'}, "files/b") + TarMember({.name = "x"}, "1"),
       "zwei gleiche Zusatzköpfe vor einem Eintrag"},
      {"malformed record", PaxMember("8 size=1\n") + TarMember({.name = "x"}, "1"), "ungültiger erweiterter Kopf"},
      {"record without '='", PaxMember("8 path1\n") + TarMember({.name = "x"}, "1"), "ungültiger erweiterter Kopf"},
      {"extended header over 1 MiB", TarHeader({.name = "p", .type = 'x', .size = (1 << 20) + 1}) + longPax,
       "Zusatzkopf größer als 1 MiB"},
      {"long name over 1 MiB", TarHeader({.name = "././@LongLink", .type = 'L', .size = (1 << 20) + 1}) + longPax,
       "Zusatzkopf größer als 1 MiB"},
      {"link given data by its extended header",
       PaxMember(PaxRecord("size", "512")) + TarHeader({.name = "files/s", .type = '2', .link = "a"}) +
           std::string(512, 'h'),
       "Eintrag files/s ohne Inhalt hat eine Größe"},
      {"file named as a folder with data", TarMember({.name = "files/d/"}, "data"),
       "Datei files/d/ mit „/“ am Ende hat Inhalt"},
      {"volume label with a body", TarHeader({.name = "label", .type = 'V', .size = 512}) + std::string(512, 'v'),
       "Datenträgerkopf mit Inhalt"},
      {"1.0 map without a count line",
       PaxMember(PaxRecord("GNU.sparse.major", "1") + PaxRecord("GNU.sparse.minor", "0")) +
           TarMember({.name = "files/m"}, "12x\n"),
       "Datei files/m hat eine unlesbare Liste ihrer Datenbereiche"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guarded(c.stream + testenv::TarEnd(), 1000).text(), c.refusal) << c.what;
  }
}

// The library keeps GNU.sparse.major and .minor from one member to the
// next: a member that names only the minor number is read as 1.0 when an
// earlier one said major 1, and its map is counted.
TEST(TarGuard, SparseVersionCarriedOverFromAnEarlierMemberIsFollowed) {
  const std::string first = sparseMember(Form::Pax10, 2);
  const std::string hostile =
      testenv::PaxMember(PaxRecord("GNU.sparse.minor", "0") + PaxRecord("path", kSparseName)) +
      testenv::TarMember({.name = "y"}, testenv::TarPadded("2000000\n0\n1\n") + "z");
  EXPECT_EQ(guarded(siteArchive(first + hostile), 4096).text(), kTooMany);
  // After a 0.1 map the version is 0.1: the same member is read plain.
  const std::string plain = sparseMember(Form::Pax01, 2) + hostile;
  EXPECT_FALSE(guarded(siteArchive(plain), 4096));
}

// Bytes past the end mark are never read by the library.
TEST(TarGuard, NothingAfterTheEndMarkIsLookedAt) {
  EXPECT_FALSE(guarded(siteArchive("") + std::string(512, '\x7f'), 700));
}

// Each member as the guard frames it.
std::vector<hostagent::GuardedMember> guardView(const std::string& stream) {
  std::vector<hostagent::GuardedMember> seen;
  hostagent::TarGuard guard;
  guard.watch([&](const hostagent::GuardedMember& m) { seen.push_back(m); });
  EXPECT_FALSE(guard.feed(stream.data(), stream.size()));
  EXPECT_FALSE(guard.finish());
  return seen;
}

// Each member as the tar library reads it, with nothing in front of it:
// its name, the bytes of data it hands out and the entries it lists.
std::vector<hostagent::GuardedMember> libraryView(const std::string& stream, std::string* failure = nullptr) {
  std::vector<hostagent::GuardedMember> seen;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, stream.data(), stream.size()), ARCHIVE_OK);
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) {
      hostagent::GuardedMember m{archive_entry_pathname(e), 0, archive_entry_sparse_count(e)};
      const void* block;
      size_t n;
      la_int64_t offset;
      while ((rc = archive_read_data_block(a, &block, &n, &offset)) == ARCHIVE_OK) m.data += static_cast<int64_t>(n);
      seen.push_back(m);
      if (rc == ARCHIVE_EOF) continue;
    }
    if (failure) *failure = archive_error_string(a) ? archive_error_string(a) : "?";
    break;
  }
  archive_read_free(a);
  return seen;
}

}  // namespace

namespace hostagent {
void PrintTo(const GuardedMember& m, std::ostream* os) {
  *os << "{" << m.name << ", " << m.data << " Bytes, " << m.entries << " Einträge}";
}
}  // namespace hostagent

namespace {

// The guard follows the framing of the tar library of this system
// (libarchive 3.6.2 of Debian 12) by reading the stream the way the library
// does. Every crafted stream it lets pass is framed the same by the
// library itself, and what it refuses for its map the library would list
// in full: a library that reads differently fails here, not in the field.
TEST(TarGuard, FramesEveryMemberAsTheTarLibraryReadsIt) {
  using testenv::TarMember;
  const std::string longName = "files/public/" + std::string(150, 'l') + "/" + std::string(80, 'n');
  std::vector<std::pair<std::string, std::string>> streams;
  for (Form form : kForms) streams.emplace_back(formName(form), siteArchive(sparseMember(form, mostIn(form))));
  streams.emplace_back("version carried over, read plain",
                       siteArchive(sparseMember(Form::Pax01, 2) +
                                   testenv::PaxMember(PaxRecord("GNU.sparse.minor", "0") + PaxRecord("path", kSparseName)) +
                                   TarMember({.name = "y"}, testenv::TarPadded("2\n0\n1\n9\n1\n") + "zz")));
  streams.emplace_back("version carried over, read as 1.0",
                       siteArchive(sparseMember(Form::Pax10, 2) +
                                   testenv::PaxMember(PaxRecord("GNU.sparse.minor", "0") + PaxRecord("path", kSparseName)) +
                                   TarMember({.name = "y"}, testenv::TarPadded("2\n0\n1\n9\n1\n") + "zz")));
  streams.emplace_back("map with comments, an empty entry and a file ending in a hole",
                       siteArchive(testenv::PaxMember(PaxRecord("GNU.sparse.major", "1") +
                                                      PaxRecord("GNU.sparse.minor", "0") +
                                                      PaxRecord("GNU.sparse.name", kSparseName) +
                                                      PaxRecord("GNU.sparse.realsize", "100000")) +
                                   TarMember({.name = "x"}, testenv::TarPadded("# Karte\n3\n0\n5\n#\n700\n2\n100000\n0\n") +
                                                                "abcdefg")));
  streams.emplace_back("names past 100 bytes",
                       TarMember({.name = "././@LongLink", .type = 'L'}, longName) + TarMember({.name = "kurz"}, "lang") +
                           testenv::PaxMember(PaxRecord("path", longName + "2")) + TarMember({.name = "kurz2"}, "pax") +
                           TarMember({.name = "files/public/", .type = '5'}, "") +
                           TarMember({.name = "files/public/l", .type = '2', .link = "kurz"}, "") + testenv::TarEnd());
  for (const auto& [what, stream] : streams) {
    SCOPED_TRACE(what);
    const auto framed = guardView(stream);
    ASSERT_FALSE(framed.empty());
    std::string failure;
    EXPECT_EQ(framed, libraryView(stream, &failure));
    EXPECT_EQ(failure, "");
  }
  for (Form form : kForms) {
    SCOPED_TRACE(formName(form));
    const std::string stream = siteArchive(sparseMember(form, kPastMost));
    EXPECT_EQ(guarded(stream, 4093).text(), form == Form::Pax00 ? "Zusatzkopf größer als 1 MiB" : kTooMany);
    std::string failure;
    const auto read = libraryView(stream, &failure);
    if (form == Form::Pax00) {
      // Too long an extended header: the library gives up on the member.
      EXPECT_NE(failure, "");
      continue;
    }
    ASSERT_GE(read.size(), 2u) << failure;
    EXPECT_EQ(read[1].entries, kPastMost);
  }
}

TEST_F(TarGuardRestore, HostileMapsAreRefusedByARestoreAndADownload) {
  for (const auto& h : kHostile) {
    SCOPED_TRACE(formName(h.form));
    const std::string name = place(testenv::Gzip(siteArchive(sparseMember(h.form, h.regions, h.declared)), 1));
    EXPECT_EQ(restore(name).text(), "Archiv ist beschädigt: " + h.refusal);
    EXPECT_EQ(download(name).text(), "Archiv ist beschädigt: " + h.refusal);
    EXPECT_EQ(testenv::ReadText(site + "/public/index.php"), "alt");
  }
}

// Data shorter or longer than a member's map declares, in each form: the
// library would hand out less than the file holds (and the restore make up
// the rest with zeros) or pass over what it holds beyond its map. Refused
// with the member's name by a restore and a download; the live site stays.
TEST_F(TarGuardRestore, DataShorterOrLongerThanItsMapIsRefusedInEveryForm) {
  struct Case {
    const char* what;
    int64_t realSize;
    testenv::TarRegions map;
    int64_t stored;
  } cases[] = {
      {"8 KiB holding 1 KiB", 8192, {{0, 8192}}, 1024},
      {"1 MiB holding 100 KiB", 1 << 20, {{0, 1 << 20}}, 100 << 10},
      {"holes, short of its last region", 1 << 20, {{0, 4096}, {65536, 4096}}, 5000},
      {"more than its map", 8192, {{0, 1024}}, 8192},
  };
  for (const auto form : testenv::kSparseForms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(testenv::SparseFormName(form)) + ", " + c.what);
      const std::string name = place(testenv::Gzip(siteArchive(testenv::SparseMemberIn(
          form, kSparseName, c.realSize, c.map, std::string(static_cast<size_t>(c.stored), 'd')))));
      int64_t declared = 0;
      for (const auto& r : c.map) declared += r.second;
      const std::string want = fmt::format("Archiv ist beschädigt: Datei {}: gespeichert sind {} Bytes Daten, ihre "
                                           "Datenbereiche umfassen {} Bytes", kSparseName, c.stored, declared);
      EXPECT_EQ(restore(name).text(), want);
      EXPECT_EQ(download(name).text(), want);
      EXPECT_EQ(testenv::ReadText(site + "/public/index.php"), "alt");
    }
  }
}

TEST_F(TarGuardRestore, TheMostRegionsRestoreInEveryForm) {
  for (Form form : kForms) {
    SCOPED_TRACE(formName(form));
    const int64_t most = mostIn(form);
    const std::string name = place(testenv::Gzip(siteArchive(sparseMember(form, most)), 1));
    EXPECT_FALSE(download(name));
    ASSERT_FALSE(restore(name));
    const testenv::DataMap restored = testenv::ReadDataMap(site + "/public/dünn.bin");
    EXPECT_EQ(restored.length, most * kStep);
    const int fd = ::open((site + "/public/dünn.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int64_t wrong = 0;
    for (int64_t i = 0; i < most; ++i) {
      char c[2] = {1, 1};
      if (::pread(fd, c, 2, i * kStep) != 2 || c[0] != static_cast<char>('a' + i % 26) || c[1] != 0) ++wrong;
    }
    ::close(fd);
    EXPECT_EQ(wrong, 0);
  }
}

// Archives of GNU tar in each of its sparse forms and of Python's tarfile,
// with holes, names past 100 bytes and many small files, restore whole.
TEST_F(TarGuardRestore, ArchivesOfGnuTarAndPythonPassTheGuardAndRestore) {
  const std::string src = dir.sub("src");
  const std::string longDir = "public/" + std::string(120, 'd');
  const std::string longName = longDir + "/" + std::string(90, 'n') + ".txt";
  ASSERT_FALSE(base::MkdirAll(src + "/files/" + longDir, 0755));
  ASSERT_FALSE(base::MkdirAll(src + "/files/public/klein", 0755));
  testenv::WriteText(src + "/files/" + longName, "langer Name");
  for (int i = 0; i < 400; ++i) {
    testenv::WriteText(src + "/files/public/klein/f" + std::to_string(i), std::string(i % 700, 'a' + i % 26));
  }
  const std::string holes = src + "/files/public/loecher.bin";
  {
    const int fd = ::open(holes.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (int64_t at : {int64_t{0}, int64_t{3} << 20, int64_t{7} << 20}) ASSERT_EQ(::pwrite(fd, "Daten", 5, at), 5);
    ASSERT_EQ(::ftruncate(fd, int64_t{9} << 20), 0);
    ::close(fd);
  }
  // Last, as in every backup, the manifest.
  testenv::WriteText(src + "/backup.json", R"({"file":"made"})");
  const std::string py =
      "import sys, tarfile\n"
      "fmt = {'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT}[sys.argv[3]]\n"
      "with tarfile.open(sys.argv[1], 'w:gz', format=fmt) as t:\n"
      "  t.add(sys.argv[2] + '/files', 'files')\n"
      "  t.add(sys.argv[2] + '/backup.json', 'backup.json')\n";
  struct Writer {
    const char* what;
    std::string program;
    std::vector<std::string> args;
  } writers[] = {
      {"GNU tar, gnu format", "tar", {"--sparse", "-czf", "@out", "-C", src, "files", "backup.json"}},
      {"GNU tar, pax 0.0", "tar", {"--posix", "--sparse", "--sparse-version=0.0", "-czf", "@out", "-C", src, "files", "backup.json"}},
      {"GNU tar, pax 0.1", "tar", {"--posix", "--sparse", "--sparse-version=0.1", "-czf", "@out", "-C", src, "files", "backup.json"}},
      {"GNU tar, pax 1.0", "tar", {"--posix", "--sparse", "--sparse-version=1.0", "-czf", "@out", "-C", src, "files", "backup.json"}},
      {"Python, gnu format", "python3", {"-c", py, "@out", src, "gnu"}},
      {"Python, pax format", "python3", {"-c", py, "@out", src, "pax"}},
  };
  for (auto& w : writers) {
    SCOPED_TRACE(w.what);
    const std::string out = dir.sub("made.tar.gz");
    for (auto& a : w.args) {
      if (a == "@out") a = out;
    }
    const auto made = base::RunProcess(w.program, w.args);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string stream = testenv::GunzipFile(out);
    ASSERT_GT(stream.size(), 400u * 512);
    for (size_t piece : {size_t{1} << 18, size_t{511}, size_t{1}}) EXPECT_FALSE(guarded(stream, piece)) << piece;

    const std::string name = place(testenv::ReadText(out));
    ASSERT_FALSE(download(name));
    ASSERT_FALSE(restore(name));
    EXPECT_EQ(testenv::ReadText(site + "/" + longName), "langer Name");
    EXPECT_EQ(testenv::ReadText(site + "/public/klein/f399"), std::string(399, 'a' + 399 % 26));
    EXPECT_TRUE(testenv::ReadText(site + "/public/loecher.bin") == testenv::ReadText(holes));
  }
}

}  // namespace
