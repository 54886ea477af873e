/*
 * Builds tar archives byte by byte, so that tests can have headers and sparse maps an ordinary tar
 * program would not write on request. TarHeader makes the 512-byte header, and TarMember puts it
 * before the padded data with the matching size. The pax functions wrap records into a member of
 * their own that goes before the file it describes. SparseMemberIn combines these parts for four
 * sparse formats. Each function returns a string; callers join them, close with TarEnd and may
 * pass the whole to Gzip.
 */
#include "support/crafted_tar.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testenv {
namespace {

// Headers, extension blocks and padded data are all multiples of this, which keeps each following
// header where a reader looks for it.
constexpr size_t kBlock = 512;

// An octal field of width bytes: digits, then a NUL.
void octal(char* field, size_t width, int64_t value) {
  // One digit less than the width leaves room for the NUL: mode 0644 in a field of 8 becomes
  // "0000644".
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

void text(char* field, size_t width, const std::string& value) {
  // A value that fills the field exactly is allowed and then has no NUL behind it; a shorter one
  // ends in the zeros the header starts with.
  if (value.size() > width) throw std::invalid_argument("tar header field too long: " + value);
  std::memcpy(field, value.data(), value.size());
}

// One region as two octal fields of 12 bytes.
void region(char* field, const std::pair<int64_t, int64_t>& r) {
  octal(field, 12, r.first);
  octal(field + 12, 12, r.second);
}

}  // namespace

std::string TarHeader(const TarFields& f) {
  std::string h(kBlock, '\0');
  char* p = h.data();
  text(p, 100, f.name);
  octal(p + 100, 8, f.mode);
  octal(p + 108, 8, 0);  // uid
  octal(p + 116, 8, 0);  // gid
  // Eleven octal digits reach up to 8^11 - 1 = 2^33 - 1, so 8589934592 is the first size that does
  // not fit.
  if (f.size >= (int64_t{1} << 33)) {
    // Past eleven octal digits: base-256, as GNU tar and libarchive read it.
    p[124] = static_cast<char>(0x80);
    // Big-endian and right-aligned in bytes 124 to 135: i = 0 puts the lowest byte at 135, i = 7
    // the highest at 128. The bytes between the marker and 128 stay 0.
    for (int i = 0; i < 8; ++i) p[135 - i] = static_cast<char>((f.size >> (8 * i)) & 0xff);
  } else {
    octal(p + 124, 12, f.size);
  }
  octal(p + 136, 12, 1700000000);  // mtime
  // The checksum is taken with its own field counted as eight spaces, so they must be in place
  // before the sum.
  std::memset(p + 148, ' ', 8);
  p[156] = f.type;
  text(p + 157, 100, f.link);
  if (f.gnu) {
    std::memcpy(p + 257, "ustar  \0", 8);
  } else {
    // The literal is split because "\000" in one piece would be read as a single octal escape, and
    // the version digits would be lost.
    std::memcpy(p + 257, "ustar\0" "00", 8);
  }
  text(p + 265, 32, f.owner);
  text(p + 297, 32, f.owner);
  if (f.gnu) {
    // Four regions of 24 bytes fill 386 to 481, right up to the flag at 482 that announces an
    // extension block.
    for (size_t i = 0; i < f.sparse.size() && i < 4; ++i) region(p + 386 + i * 24, f.sparse[i]);
    p[482] = f.extended ? 1 : 0;
    if (f.realSize > 0) octal(p + 483, 12, f.realSize);
  }
  unsigned sum = 0;
  // The unsigned type matters: bytes above 127, as in a UTF-8 name, would count as negative where
  // char is signed. The largest sum, 512 * 255 = 130560, is 377000 in octal and fits the six
  // digits.
  for (unsigned char c : h) sum += c;
  std::snprintf(p + 148, 8, "%06o", sum);  // six digits, NUL, and the space that stays
  return h;
}

std::string GnuSparseExtension(const TarRegions& regions, bool more) {
  std::string b(kBlock, '\0');
  // 21 regions of 24 bytes take 504 bytes, which puts the flag for a further block right behind
  // them.
  for (size_t i = 0; i < regions.size() && i < 21; ++i) region(b.data() + i * 24, regions[i]);
  b[504] = more ? 1 : 0;
  return b;
}

std::string PaxRecord(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length in front counts its own digits. For path=a the body has 8 bytes and 9 fits at once;
  // for path=ab it has 9, and the start value 10 needs two digits, so the loop goes on to 11.
  size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

std::string PaxMember(const std::string& records, char type) {
  return TarMember({.name = "PaxHeader/x", .type = type}, records);
}

std::string TarPadded(std::string data) {
  // The outer remainder keeps data that already ends on a block, or is empty, from getting a whole
  // block of zeros: 512 bytes get none, 1 byte gets 511.
  data.append((kBlock - data.size() % kBlock) % kBlock, '\0');
  return data;
}

std::string TarMember(TarFields fields, const std::string& data) {
  // Replaces whatever size the caller set. A header that disagrees with its data has to be built
  // with TarHeader.
  fields.size = static_cast<int64_t>(data.size());
  return TarHeader(fields) + TarPadded(data);
}

std::string TarMember(const std::string& name, char type, const std::string& data, int mode) {
  return TarMember({.name = name, .type = type, .mode = mode, .owner = "root"}, data);
}

std::string SparseMember(const std::string& name, int64_t realSize, const TarRegions& map,
                         const std::string& stored) {
  return SparseMemberIn(SparseForm::Pax10, name, realSize, map, stored);
}

const char* SparseFormName(SparseForm form) {
  switch (form) {
    case SparseForm::OldGnu: return "GNU old";
    case SparseForm::Pax00: return "pax 0.0";
    case SparseForm::Pax01: return "pax 0.1";
    case SparseForm::Pax10: return "pax 1.0";
  }
  return "";
}

std::string SparseMemberIn(SparseForm form, const std::string& name, int64_t realSize, const TarRegions& map,
                           const std::string& stored) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is taken.
  // "www/disk" becomes "www/GNUSparseFile.0/disk", and "disk" becomes "./GNUSparseFile.0/disk".
  const std::string base = name.substr(name.rfind('/') + 1);
  const std::string dir = name.find('/') == std::string::npos ? "." : name.substr(0, name.rfind('/'));
  const std::string inner = dir + "/GNUSparseFile.0/" + base;
  switch (form) {
    case SparseForm::OldGnu: {
      // The first four regions go into the header and the rest into blocks of 21 between header
      // and data. With 30 regions that is 4, then 21 with the flag set, then 5 without it. These
      // blocks are not part of the size in the header.
      const size_t inHeader = std::min<size_t>(4, map.size());
      std::string out = TarHeader({.name = name, .type = 'S', .size = static_cast<int64_t>(stored.size()), .gnu = true,
                                   .sparse = {map.begin(), map.begin() + static_cast<std::ptrdiff_t>(inHeader)},
                                   .realSize = realSize, .extended = map.size() > inHeader});
      for (size_t at = inHeader; at < map.size(); at += 21) {
        const size_t to = std::min(map.size(), at + 21);
        out += GnuSparseExtension({map.begin() + static_cast<std::ptrdiff_t>(at), map.begin() + static_cast<std::ptrdiff_t>(to)},
                                  to < map.size());
      }
      return out + TarPadded(stored);
    }
    case SparseForm::Pax00: {
      std::string records = PaxRecord("path", name) + PaxRecord("GNU.sparse.size", std::to_string(realSize)) +
                            PaxRecord("GNU.sparse.numblocks", std::to_string(map.size()));
      // The key repeats for each region, so the order of the records is the map: every offset is
      // followed by its length.
      for (const auto& [offset, length] : map) {
        records += PaxRecord("GNU.sparse.offset", std::to_string(offset)) +
                   PaxRecord("GNU.sparse.numbytes", std::to_string(length));
      }
      return PaxMember(records) + TarMember({.name = inner}, stored);
    }
    case SparseForm::Pax01: {
      std::string list;
      for (const auto& [offset, length] : map) {
        // Offsets and lengths alternate in one list, for example "0,5,100,3" for two regions.
        list += (list.empty() ? "" : ",") + std::to_string(offset) + "," + std::to_string(length);
      }
      return PaxMember(PaxRecord("GNU.sparse.size", std::to_string(realSize)) + PaxRecord("GNU.sparse.map", list) +
                       PaxRecord("GNU.sparse.name", name)) +
             TarMember({.name = inner}, stored);
    }
    case SparseForm::Pax10: {
      // Here the map is the beginning of the member's data: the count, then offset and length on a
      // line each. It is padded to a full block before the stored bytes, and counts towards the
      // member's size: one region {0,5} gives "1\n0\n5\n" and 506 zeros.
      std::string mapText = std::to_string(map.size()) + "\n";
      for (const auto& [offset, length] : map) mapText += std::to_string(offset) + "\n" + std::to_string(length) + "\n";
      return PaxMember(PaxRecord("GNU.sparse.major", "1") + PaxRecord("GNU.sparse.minor", "0") +
                       PaxRecord("GNU.sparse.name", name) + PaxRecord("GNU.sparse.realsize", std::to_string(realSize))) +
             TarMember({.name = inner}, TarPadded(mapText) + stored);
    }
  }
  return "";
}

// Two blocks of zeros mark the end of an archive.
std::string TarEnd() { return std::string(2 * kBlock, '\0'); }

std::string TarManifest() { return TarMember("backup.json", '0', R"({"file":"crafted"})", 0600); }

std::string Gzip(const std::string& bytes, int level) {
  z_stream z{};
  // 31: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // With room for the worst case, a single deflate call with Z_FINISH can complete the stream, so
  // no loop is needed.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Checked only after deflateEnd, so that zlib's memory is released before the exception leaves.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace testenv
