/*
 * Helpers for UTF-8 text, paths, durations and the hex, percent and base64 encodings. DecodeRune
 * carries the Unicode-aware part: validation, repair, space trimming, field splitting and quoting
 * step through the text by the length it reports. Case, cutset and separator functions compare
 * bytes instead, so cutsets should be ASCII. The trimming functions return views into their
 * argument, which must outlive the result.
 */
#include "base/text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

#include "base/control_escape.h"

namespace base {

// Bad input comes back as U+FFFD with len 1, so a caller can step on by one byte; a U+FFFD really
// present in the text has len 3. i must be below s.size().
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t r;
  char32_t min;
  // C0 and C1 could only begin overlong forms, F5 and above would pass U+10FFFF, and 80 to BF are
  // continuation bytes: they end in the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (i + need >= s.size()) return 0xFFFD;
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b & 0x3F);
  }
  // min catches overlong forms: E0 80 80 has the right shape but yields 0, below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return r;
}

// Surrogates and values beyond U+10FFFF are written as U+FFFD, so what is appended is valid UTF-8.
// U+20AC gives E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (DecodeRune(s, i, len) == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

// Replaces broken bytes one by one, so the truncated pair E2 82 becomes two U+FFFD and the result
// can outgrow the input.
std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// max counts bytes of s; the three-byte ellipsis comes on top.
std::string CutText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // Moves back to the start of a character: "aé" is 61 C3 A9, so max 2 would cut before A9 and
  // gives "a…" instead.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Scans forward to the end, moving end behind the last non-space seen. Broken bytes decode to
// U+FFFD, which is no space, and are kept.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0, end = 0;
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    if (!IsUnicodeSpace(r)) {
      if (!seen) start = i, seen = true;
      end = i + len;
    }
    i += len;
  }
  return seen ? s.substr(start, end - start) : std::string_view();
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t i = s.find_first_not_of(cutset);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t i = s.find_last_not_of(cutset);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

// Changes ASCII letters only, whatever the locale; bytes from 0x80 up stay, so UTF-8 survives.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Keeps empty pieces, and an empty s with a separator gives one empty string. LookPath counts on
// this to read an empty PATH entry as the current folder.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// Gives no empty fields, unlike Split. In both inner loops the condition sets len before the body
// uses it.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    while (i < s.size() && IsUnicodeSpace(DecodeRune(s, i, len))) i += len;
    size_t start = i;
    while (i < s.size() && !IsUnicodeSpace(DecodeRune(s, i, len))) i += len;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match without moving start, and the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

namespace {

struct PrintRange {
  char32_t lo, hi;
};

// The binary search in isPrintRune needs these ranges sorted by lo and free of overlaps; hi
// belongs to the range.
constexpr PrintRange kPrintRanges[] = {
#include "base/print_ranges.inc"
};

// Letters, marks, numbers, punctuation, symbols and the ASCII blank. Other
// blanks, controls, format characters (the invisible tags among them),
// private use and unassigned code points are escaped, so nothing in a
// quoted value can hide or pass for something else.
bool isPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const PrintRange& range) { return v < range.lo; });
  return it != std::begin(kPrintRanges) && r <= std::prev(it)->hi;
}

}  // namespace

// On false, out is untouched and the caller must write r itself. Controls from 0x80 up are not
// handled here.
bool AppendControlEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out.append("\\a"); return true;
    case '\b': out.append("\\b"); return true;
    case '\f': out.append("\\f"); return true;
    case '\n': out.append("\\n"); return true;
    case '\r': out.append("\\r"); return true;
    case '\t': out.append("\\t"); return true;
    case '\v': out.append("\\v"); return true;
    default: break;
  }
  if (r >= 0x20 && r != 0x7f) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\x");
  out.push_back(kHex[(r >> 4) & 0xf]);
  out.push_back(kHex[r & 0xf]);
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out.append(buf);
      i += 1;
      continue;
    }
    i += len;
    switch (r) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      default: break;
    }
    if (AppendControlEscape(out, r)) continue;
    if (isPrintRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
      out.append(buf);
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out.append(buf);
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      out.append(buf);
    }
  }
  out.push_back('"');
  return out;
}

// Works on the text alone, so a ".." behind a symbolic link is resolved by name, not by the link's
// target.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." takes back the name before it but not a kept "..": "a/../../b" becomes "../b". A
      // rooted path drops the surplus, as nothing lies above the root: "/a/../../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped, like Go's fmtFrac.
void fracDigits(std::string& out, uint64_t& v, int prec) {
  // Turns true at the first non-zero digit from the right, which skips trailing zeros. v loses
  // prec digits either way and is left as the whole part: 1500000 with prec 6 gives ".5" and v =
  // 1.
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) {
    out.insert(out.begin(), digits.begin(), digits.end());
    out.insert(out.begin(), '.');
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
  // after the cast.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Less than a second: a smaller unit and a fraction.
    if (u == 0) return "0s";
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    out = unit;
    std::string num;
    fracDigits(num, u, prec);
    out = std::to_string(u) + num + out;
  } else {
    std::string frac;
    // 90.5 s leaves u = 90 and ".5", then 30 seconds and 1 minute: "1m30.5s". Smaller units stay
    // when zero, so an hour is "1h0m0s".
    fracDigits(frac, u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[c >> 4];
    out[2 * i + 1] = digits[c & 15];
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  auto hexValue = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips both digits, so a decoded byte is not looked at again: "%2B" stays "+" even with
      // plusIsSpace.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, bool padding) {
  // The extra byte takes the NUL that EVP_EncodeBlock writes but does not count in n. Five input
  // bytes need 4 * (7 / 3) + 1 = 9, of which resize keeps 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  if (!padding) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

// After false, out may be unchanged or hold the groups decoded so far, so it is not to be used.
bool Base64Decode(std::string_view text, std::string& out) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  // Standard alphabet with padding, strict about length and stray bytes.
  if (text.size() % 4 != 0) return false;
  out.clear();
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding may stand only in the last group, at its third or fourth place, as one byte
        // needs two characters.
        if (i + 4 != text.size() || k < 2) return false;
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return false;
        v[k] = table[static_cast<unsigned char>(c)];
        if (v[k] < 0) return false;
      }
    }
    // Four 6-bit values make three bytes, and padding drops the last ones: "TQ==" has 19 and 16,
    // so the only byte is 19 * 4 + 16 / 16 = 77, "M".
    uint32_t triple = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                      (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>((triple >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xFF));
  }
  return true;
}

}  // namespace base
