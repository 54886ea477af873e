/*
 * Decides on strings alone, without touching the disk, which site path a request means and whether
 * its mode text is valid. A path leaves here both as an absolute name for messages and as a
 * relative one for opening. Links are invisible to these checks; they are dealt with when the path
 * is opened.
 */
#include "hosting/hostagent/files/fm_paths.h"

#include <cwctype>

#include "base/text.h"

namespace hostagent {

base::Result<FMPath> fmResolve(const std::string& root, const std::string& userPath) {
  const base::Error invalid("ungültiger Pfad");
  // Only pieces that are exactly ".." count, before any trimming.
  for (const auto& piece : base::Split(userPath, "/")) {
    if (piece == "..") return invalid;
  }
  const std::string cleaned = base::CleanPath("/" + std::string(base::TrimSpace(userPath)));
  const std::string abs = base::CleanPath(root + "/" + cleaned);
  // The character after the prefix must be a slash: with root /srv/a, the path /srv/ab shares the
  // prefix but is not inside.
  const bool inside = abs == root || (abs.size() > root.size() && abs.compare(0, root.size(), root) == 0 &&
                                      (root == "/" || abs[root.size()] == '/'));
  if (!inside) return invalid;
  return FMPath{abs, cleaned.substr(1)};
}

bool fmIsProtected(const std::string& rel) {
  if (rel.empty()) return true;
  // Only the top-level folders are protected, so "public" is refused but "public/img" is not.
  if (rel.find('/') != std::string::npos) return false;
  return rel == "public" || rel == "logs" || rel == "tmp";
}

base::Result<mode_t> parseMode(std::string_view text) {
  const base::Error invalid("ungültige Rechte (z. B. 644 oder 755)");
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return invalid;
  unsigned long value = 0;
  for (char c : t) {
    if (c < '0' || c > '7') return invalid;
    value = value * 8 + static_cast<unsigned long>(c - '0');
    // Tested after every digit, so long input cannot overflow: "755" runs 7, 61, 493 and passes,
    // while "1000" reaches 512 and fails.
    if (value > 0777) return invalid;
  }
  return static_cast<mode_t>(value);
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const char32_t r = base::DecodeRune(s, i, len);
    // U+FFFD also stands for a decoding failure; only its real three-byte form counts as a
    // character.
    const bool invalid = r == 0xFFFD && !(len == 3 && s.substr(i, 3) == "\xEF\xBF\xBD");
    if (invalid || r < 0x80) {
      // Bytes that are no character stay as they are.
      const char c = s[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    } else {
      base::AppendRune(out, static_cast<char32_t>(std::towlower(static_cast<wint_t>(r))));
    }
    i += len;
  }
  return out;
}

}  // namespace hostagent
