#include "hosting/hostagent/backup/ustar_header.h"

#include <sys/stat.h>

#include <cstring>

namespace hostagent {
namespace ustar_fields {

// Field offsets and widths of the ustar block.
constexpr size_t kName = 0, kNameLen = 100;
constexpr size_t kMode = 100, kUid = 108, kGid = 116, kIdDigits = 6;
constexpr size_t kSize = 124, kTime = 136, kNumberDigits = 11;
constexpr size_t kChecksum = 148;
constexpr size_t kType = 156;
constexpr size_t kLink = 157, kLinkLen = 100;
constexpr size_t kUname = 265, kGname = 297, kOwnerLen = 31;
constexpr size_t kMagic = 257, kDevMajor = 329, kDevMinor = 337;

// The block every header starts from, as the library's template has it:
// numbers of zeros ended by a blank (and a NUL for the short ones), the
// checksum as blanks, "ustar" with version "00", device numbers of zeros.
struct UstarTemplate {
  char block[kTarBlock] = {};
  UstarTemplate() {
    const auto zeros = [&](size_t at, size_t digits, bool nul) {
      std::memset(block + at, '0', digits);
      block[at + digits] = ' ';
      if (nul) block[at + digits + 1] = '\0';
    };
    zeros(kMode, kIdDigits, true);
    zeros(kUid, kIdDigits, true);
    zeros(kGid, kIdDigits, true);
    zeros(kSize, kNumberDigits, false);
    zeros(kTime, kNumberDigits, false);
    std::memset(block + kChecksum, ' ', 8);
    block[kType] = '0';
    std::memcpy(block + kMagic, "ustar\0" "00", 8);
    zeros(kDevMajor, kIdDigits, true);
    zeros(kDevMinor, kIdDigits, true);
  }
};

void octalDigits(uint64_t v, char* at, size_t digits) {
  for (size_t i = digits; i-- > 0;) {
    at[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
}

// Into a field of NULs (an empty view may have no data at all).
void text(std::string_view s, char* at) {
  if (!s.empty()) std::memcpy(at, s.data(), s.size());
}

// Printable or control ASCII without NUL, at most most bytes.
bool plainAscii(std::string_view s, size_t most) {
  if (s.size() > most) return false;
  for (const char c : s) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace ustar_fields

bool plainUstarHeader(const UstarFields& f, char* out) {
  namespace u = ustar_fields;
  static const u::UstarTemplate base;
  const mode_t type = f.mode & S_IFMT;
  char flag;
  switch (type) {
    case S_IFREG:
      flag = '0';
      break;
    case S_IFDIR:
      flag = '5';
      break;
    case S_IFLNK:
      flag = '2';
      break;
    default:
      return false;
  }
  const int64_t size = type == S_IFREG ? f.size : 0;
  // The bounds past which the library adds an extended header.
  constexpr uint64_t kIds = uint64_t{1} << 18;
  if (f.name.empty() || !u::plainAscii(f.name, u::kNameLen) || !u::plainAscii(f.link, u::kLinkLen) ||
      !u::plainAscii(f.uname, u::kOwnerLen) || !u::plainAscii(f.gname, u::kOwnerLen)) {
    return false;
  }
  if (type == S_IFDIR && f.name.back() != '/') return false;
  if (type == S_IFLNK ? f.link.empty() : !f.link.empty()) return false;
  if (f.uid >= kIds || f.gid >= kIds || size < 0 || size >= (int64_t{1} << 33) || f.mtime < 0 ||
      f.mtime >= 0x7fffffff) {
    return false;
  }
  std::memcpy(out, base.block, kTarBlock);
  u::text(f.name, out + u::kName);
  u::octalDigits(f.mode & 07777, out + u::kMode, u::kIdDigits);
  u::octalDigits(f.uid, out + u::kUid, u::kIdDigits);
  u::octalDigits(f.gid, out + u::kGid, u::kIdDigits);
  u::octalDigits(static_cast<uint64_t>(size), out + u::kSize, u::kNumberDigits);
  u::octalDigits(static_cast<uint64_t>(f.mtime), out + u::kTime, u::kNumberDigits);
  out[u::kType] = flag;
  u::text(f.link, out + u::kLink);
  u::text(f.uname, out + u::kUname);
  u::text(f.gname, out + u::kGname);
  unsigned sum = 0;
  for (size_t i = 0; i < kTarBlock; ++i) sum += static_cast<unsigned char>(out[i]);
  u::octalDigits(sum, out + u::kChecksum, 6);
  out[u::kChecksum + 6] = '\0';
  return true;
}

}  // namespace hostagent
