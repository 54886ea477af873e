/*
 * Names a picture's type by comparing its first bytes with a fixed table of masked signatures. The
 * table is walked in order and the first match decides; without one the result is empty.
 */
#include "web/vendor/image_type.h"

#include <array>

namespace web {
namespace {

struct Signature {
  // pattern and mask have equal length, and pattern is zero wherever mask is zero; otherwise the
  // entry could never match.
  std::string_view pattern;
  std::string_view mask;  // 0xFF where the byte must match
  const char* type;
};

using namespace std::string_view_literals;

// In the standard's order.
constexpr std::array kSignatures = {
    Signature{"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    Signature{"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    Signature{"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    Signature{"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    Signature{"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Signature{"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    Signature{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
};

bool matches(std::string_view bytes, const Signature& s) {
  if (bytes.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    // Only the input byte is masked. In the WebP entry the four bytes after "RIFF" have mask 0, so
    // a 0x24 there becomes 0 and equals the pattern's 0.
    if ((static_cast<unsigned char>(bytes[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pattern[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string imageType(std::string_view leading) {
  for (const auto& s : kSignatures) {
    if (matches(leading, s)) return s.type;
  }
  return "";
}

}  // namespace web
