// Tar streams put together byte by byte, for archives no writer would make:
// 512-byte ustar and GNU headers with their checksum, extended header
// records, the old GNU sparse extension blocks, padding, and gzip.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace crafted_tar {

using Regions = std::vector<std::pair<int64_t, int64_t>>;

inline void putOctal(std::string& block, size_t at, size_t width, int64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value > 0);
  digits.insert(0, width - 1 - digits.size(), '0');
  std::memcpy(block.data() + at, digits.data(), width - 1);
  block[at + width - 1] = '\0';
}

inline void putText(std::string& block, size_t at, size_t width, const std::string& text) {
  std::memcpy(block.data() + at, text.data(), std::min(width, text.size()));
}

struct Header {
  std::string name;
  char type = '0';
  int64_t size = 0;  // of the data that follows
  std::string link{};
  bool gnu = false;  // GNU magic "ustar  \0" in place of "ustar\0" "00"
  // GNU only: up to four regions in the header, the file's real size and
  // whether extension blocks follow.
  Regions sparse{};
  int64_t realSize = 0;
  bool extended = false;
};

// One 512-byte header with its checksum.
inline std::string header(const Header& h) {
  std::string b(512, '\0');
  putText(b, 0, 100, h.name);
  putOctal(b, 100, 8, h.type == '5' ? 0755 : 0644);
  putOctal(b, 108, 8, 0);
  putOctal(b, 116, 8, 0);
  putOctal(b, 124, 12, h.size);
  putOctal(b, 136, 12, 1700000000);
  b[156] = h.type;
  putText(b, 157, 100, h.link);
  if (h.gnu) {
    std::memcpy(b.data() + 257, "ustar  \0", 8);
    for (size_t i = 0; i < h.sparse.size() && i < 4; ++i) {
      putOctal(b, 386 + i * 24, 12, h.sparse[i].first);
      putOctal(b, 386 + i * 24 + 12, 12, h.sparse[i].second);
    }
    b[482] = h.extended ? 1 : 0;
    if (h.realSize > 0) putOctal(b, 483, 12, h.realSize);
  } else {
    std::memcpy(b.data() + 257, "ustar\0" "00", 8);
  }
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  putOctal(b, 148, 7, sum);
  b[155] = ' ';
  return b;
}

// An old GNU sparse extension block: up to 21 regions, and whether
// another block follows.
inline std::string extension(const Regions& regions, bool more) {
  std::string b(512, '\0');
  for (size_t i = 0; i < regions.size() && i < 21; ++i) {
    putOctal(b, i * 24, 12, regions[i].first);
    putOctal(b, i * 24 + 12, 12, regions[i].second);
  }
  b[504] = more ? 1 : 0;
  return b;
}

inline std::string padded(std::string data) {
  data.append((512 - data.size() % 512) % 512, '\0');
  return data;
}

// "<length> <key>=<value>\n", the length counting itself.
inline std::string record(const std::string& key, const std::string& value) {
  const size_t rest = key.size() + value.size() + 3;  // blank, '=', newline
  size_t length = rest + 1;
  while (std::to_string(length).size() + rest != length) ++length;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

// An extended header ('x', or 'g' for a global one) with its records.
inline std::string pax(const std::string& records, char type = 'x') {
  return header({.name = "PaxHeader/x", .type = type, .size = static_cast<int64_t>(records.size())}) +
         padded(records);
}

// A plain member: its header and its padded data.
inline std::string member(Header h, const std::string& data) {
  h.size = static_cast<int64_t>(data.size());
  return header(h) + padded(data);
}

inline std::string end() { return std::string(1024, '\0'); }

inline std::string gzip(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace crafted_tar
