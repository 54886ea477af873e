#include "support/crafted_tar.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testenv {
namespace {

constexpr size_t kBlock = 512;

// An octal field of width bytes: digits, then a NUL.
void octal(char* field, size_t width, int64_t value) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

void text(char* field, size_t width, const std::string& value) {
  if (value.size() > width) throw std::invalid_argument("tar header field too long: " + value);
  std::memcpy(field, value.data(), value.size());
}

}  // namespace

std::string TarHeader(const std::string& name, char type, int64_t size, int mode, const std::string& link) {
  std::string h(kBlock, '\0');
  char* p = h.data();
  text(p, 100, name);
  octal(p + 100, 8, mode);
  octal(p + 108, 8, 0);  // uid
  octal(p + 116, 8, 0);  // gid
  if (size >= (int64_t{1} << 33)) {
    // Past eleven octal digits: base-256, as GNU tar and libarchive read it.
    p[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) p[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  } else {
    octal(p + 124, 12, size);
  }
  octal(p + 136, 12, 1700000000);  // mtime
  std::memset(p + 148, ' ', 8);
  p[156] = type;
  text(p + 157, 100, link);
  std::memcpy(p + 257, "ustar", 6);
  std::memcpy(p + 263, "00", 2);
  text(p + 265, 32, "root");
  text(p + 297, 32, "root");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(p + 148, 8, "%06o", sum);  // six digits, NUL, and the space that stays
  return h;
}

std::string PaxRecord(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

std::string TarPadding(size_t length) { return std::string((kBlock - length % kBlock) % kBlock, '\0'); }

std::string TarMember(const std::string& name, char type, const std::string& data, int mode) {
  return TarHeader(name, type, static_cast<int64_t>(data.size()), mode) + data + TarPadding(data.size());
}

std::string SparseMember(const std::string& name, int64_t realSize,
                         const std::vector<std::pair<int64_t, int64_t>>& map, const std::string& stored) {
  const std::string pax = PaxRecord("GNU.sparse.major", "1") + PaxRecord("GNU.sparse.minor", "0") +
                          PaxRecord("GNU.sparse.name", name) + PaxRecord("GNU.sparse.realsize", std::to_string(realSize));
  std::string mapText = std::to_string(map.size()) + "\n";
  for (const auto& [offset, length] : map) mapText += std::to_string(offset) + "\n" + std::to_string(length) + "\n";
  mapText += TarPadding(mapText.size());
  const std::string base = name.substr(name.rfind('/') + 1);
  const std::string dir = name.find('/') == std::string::npos ? "." : name.substr(0, name.rfind('/'));
  return TarMember("PaxHeaders/" + base, 'x', pax) + TarMember(dir + "/GNUSparseFile.0/" + base, '0', mapText + stored);
}

std::string TarEnd() { return std::string(2 * kBlock, '\0'); }

std::string Gzip(const std::string& bytes) {
  z_stream z{};
  // 31: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace testenv
