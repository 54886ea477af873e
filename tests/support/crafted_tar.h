// Tar streams written byte by byte, for tests that hand the agent archives
// no tar library would write: headers and maps that lie about a member's
// data, in the ustar, GNU and PAX forms. Each piece is what the format says
// and nothing more; a test puts them together in the order it wants.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testenv {

// Data regions of a file with holes: offset and length of each.
using TarRegions = std::vector<std::pair<int64_t, int64_t>>;

struct TarFields {
  std::string name;
  char type = '0';   // '0' file, '5' folder, '2' link, 'x' PAX header of the next member, 'S' GNU sparse, …
  int64_t size = 0;  // of the data that follows
  int mode = 0644;
  std::string link{};
  std::string owner{};  // user and group name; empty leaves both blank
  bool gnu = false;     // GNU magic "ustar  \0" in place of "ustar\0" "00"
  // GNU only: up to four regions in the header, the file's real size and
  // whether extension blocks follow.
  TarRegions sparse{};
  int64_t realSize = 0;
  bool extended = false;
};

// One 512-byte header with its checksum.
std::string TarHeader(const TarFields& fields);

// An old GNU sparse extension block: up to 21 regions, and whether another
// block follows.
std::string GnuSparseExtension(const TarRegions& regions, bool more);

// One PAX record, "<length> <key>=<value>\n", its length counting itself.
std::string PaxRecord(const std::string& key, const std::string& value);

// An extended header ('x', or 'g' for a global one) holding the records.
std::string PaxMember(const std::string& records, char type = 'x');

// data and zero bytes up to the next multiple of 512.
std::string TarPadded(std::string data);

// A member: its header, its data and the padding; fields.size is the data's.
std::string TarMember(TarFields fields, const std::string& data);

// A member owned by root, as the backup writes them.
std::string TarMember(const std::string& name, char type, const std::string& data, int mode = 0644);

// A file with holes in the PAX form of GNU tar's sparse format 1.0: a PAX
// header (GNU.sparse.major=1, minor=0, name, realsize), then a member whose
// data is the map ("<count>\n<offset>\n<length>\n…" padded to 512) followed
// by stored, the regions' bytes. Neither map nor bytes are checked against
// realSize or each other.
std::string SparseMember(const std::string& name, int64_t realSize, const TarRegions& map, const std::string& stored);

// The forms of a map of data regions that the tar library reads: GNU tar's
// old header of type 'S' with its extension blocks, and the PAX forms 0.0
// (pairs of records), 0.1 (one record) and 1.0 (the map at the start of the
// data).
enum class SparseForm { OldGnu, Pax00, Pax01, Pax10 };
inline constexpr SparseForm kSparseForms[] = {SparseForm::OldGnu, SparseForm::Pax00, SparseForm::Pax01,
                                              SparseForm::Pax10};
const char* SparseFormName(SparseForm form);

// A file with holes in the given form, its map and the bytes stored for it
// as given, neither checked against realSize or each other.
std::string SparseMemberIn(SparseForm form, const std::string& name, int64_t realSize, const TarRegions& map,
                           const std::string& stored);

// The two zero blocks that end an archive.
std::string TarEnd();

// The manifest "backup.json" that every backup has as its last member.
std::string TarManifest();

// bytes as one gzip stream; level 6 is zlib's default, 1 the quickest for
// the large streams.
std::string Gzip(const std::string& bytes, int level = 6);

}  // namespace testenv
