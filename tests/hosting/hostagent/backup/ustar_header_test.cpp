// The headers written without the tar library are the library's own: for
// each entry the restricted pax writer puts in one ustar block, the block
// is byte for byte the same, and every entry it gives an extended header
// (or another form) is left to it.
#include "hosting/hostagent/backup/ustar_header.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace hostagent {
namespace {

// What the library writes for the entry: its headers, without content.
std::string libraryHeader(const UstarFields& f) {
  struct archive* a = archive_write_new();
  std::vector<char> buf(1 << 16);
  size_t used = 0;
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, std::string(f.name).c_str());
  archive_entry_set_mode(e, f.mode);
  archive_entry_set_size(e, S_ISREG(f.mode) ? f.size : 0);
  archive_entry_set_mtime(e, f.mtime, 0);
  archive_entry_set_uid(e, f.uid);
  archive_entry_set_gid(e, f.gid);
  if (!f.uname.empty()) archive_entry_set_uname(e, std::string(f.uname).c_str());
  if (!f.gname.empty()) archive_entry_set_gname(e, std::string(f.gname).c_str());
  if (S_ISLNK(f.mode)) archive_entry_set_symlink(e, std::string(f.link).c_str());
  // A warning for names the locale cannot convert, as the tar writer takes it.
  const int rc = archive_write_header(a, e);
  EXPECT_TRUE(rc == ARCHIVE_OK || rc == ARCHIVE_WARN) << f.name << ": " << rc;
  const std::string out(buf.data(), used);
  archive_entry_free(e);
  archive_write_free(a);
  return out;
}

TEST(UstarHeader, PlainEntriesAreTheLibrarysBlockAndOthersAreLeftToIt) {
  const std::string name100(100, 'n'), name101(101, 'n');
  const std::string link100 = "../" + std::string(97, 'l');
  const std::string owner31(31, 'o'), owner32(32, 'o');
  const int64_t lastSecond = 0x7ffffffe;
  // plain: written here. The others are left to the library, which gives
  // each an extended header, except a long name that it splits between
  // the name and prefix fields.
  struct Case {
    std::string name;
    mode_t mode;
    int64_t size, mtime;
    uid_t uid;
    gid_t gid;
    std::string uname, gname, link;
    bool plain;
    UstarFields fields() const { return {name, mode, size, mtime, uid, gid, uname, gname, link}; }
  };
  const std::vector<Case> cases = {
      {"files/index.php", S_IFREG | 0644, 1234, 1700000000, 33, 33, "www-data", "www-data", "", true},
      {"files/public/", S_IFDIR | 02750, 0, 1700000001, 1000, 33, "site1", "www-data", "", true},
      {"files/public/cur", S_IFLNK | 0777, 0, 1700000002, 0, 0, "root", "root", "../releases/7", true},
      {"backup.json", S_IFREG | 0600, 0, 1, 0, 0, "", "", "", true},
      {"files/x", S_IFREG | 07777, (int64_t{1} << 33) - 1, lastSecond, 0777777, 0777777, owner31, owner31, "", true},
      {name100, S_IFREG | 0644, 5, 1700000000, 0, 0, "", "", "", true},
      {"files/l", S_IFLNK | 0777, 0, 1700000000, 0, 0, "", "", link100, true},
      {name101, S_IFREG | 0644, 5, 1700000000, 0, 0, "", "", "", false},
      {"files/dir/" + name101, S_IFREG | 0644, 5, 1700000000, 0, 0, "", "", "", false},
      {"files/l", S_IFLNK | 0777, 0, 1700000000, 0, 0, "", "", link100 + "x", false},
      {"files/Grüße.txt", S_IFREG | 0644, 5, 1700000000, 0, 0, "", "", "", false},
      {"files/l", S_IFLNK | 0777, 0, 1700000000, 0, 0, "", "", "ziel-ä", false},
      {"files/x", S_IFREG | 0644, 5, 1700000000, 0, 0, owner32, "", "", false},
      {"files/x", S_IFREG | 0644, 5, 1700000000, 0, 0, "", "grüppe", "", false},
      {"files/x", S_IFREG | 0644, 5, 1700000000, 01000000, 0, "", "", "", false},
      {"files/x", S_IFREG | 0644, 5, 1700000000, 0, 01000000, "", "", "", false},
      {"files/x", S_IFREG | 0644, int64_t{1} << 33, 1700000000, 0, 0, "", "", "", false},
      {"files/x", S_IFREG | 0644, 5, lastSecond + 1, 0, 0, "", "", "", false},
      {"files/x", S_IFREG | 0644, 5, -1, 0, 0, "", "", "", false},
  };
  for (const Case& c : cases) {
    const UstarFields f = c.fields();
    const std::string library = libraryHeader(f);
    ASSERT_GE(library.size(), kTarBlock) << c.name;
    const bool split = c.name.size() > 100 && c.name.size() <= 255 && c.name.find('/') != std::string::npos;
    // One block of ustar for the plain ones, an extended header before the
    // block for the others.
    if (!split) {
      ASSERT_EQ(library.size() == kTarBlock, c.plain) << c.name << ": " << library.size() << " bytes";
    }
    char block[kTarBlock];
    ASSERT_EQ(plainUstarHeader(f, block), c.plain) << c.name;
    if (c.plain) {
      EXPECT_EQ(std::string(block, kTarBlock), library) << c.name;
    }
  }
}

}  // namespace
}  // namespace hostagent
