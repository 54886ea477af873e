// Searching the fields of a log line eight bytes at a time. Each byte of a
// word that equals a given byte, or lies below a limit, is marked by its top
// bit; only the lowest mark is certain (a borrow may set marks above it), so
// a search checks the byte at the lowest mark and goes on behind it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hostagent::bytescan {

// The marks are read lowest address first, as little-endian words hold
// them; elsewhere every search goes byte by byte.
inline constexpr bool kWords = std::endian::native == std::endian::little;
inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kTops = 0x8080808080808080ULL;

inline uint64_t wordAt(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t marksBelow(uint64_t w, unsigned char limit) { return (w - kOnes * limit) & ~w & kTops; }
inline uint64_t marksOf(uint64_t w, char c) { return marksBelow(w ^ (kOnes * static_cast<unsigned char>(c)), 1); }

// The first byte of [p, end) for which is() holds, or end. marks(word)
// must mark at least every such byte of the word. The last word of a range
// of eight bytes or more overlaps the one before; its bytes already looked
// at are masked.
template <class Marks, class Is>
inline const char* find(const char* p, const char* end, Marks marks, Is is) {
  if constexpr (kWords) {
    if (end - p >= 8) {
      while (p < end) {
        const char* at = end - p >= 8 ? p : end - 8;
        const uint64_t m = marks(wordAt(at)) & (~uint64_t{0} << (8 * (p - at)));
        if (!m) {
          p = at + 8;
          continue;
        }
        p = at + std::countr_zero(m) / 8;
        if (is(*p)) return p;
        ++p;
      }
      return end;
    }
  }
  while (p < end && !is(*p)) ++p;
  return p;
}

}  // namespace hostagent::bytescan
