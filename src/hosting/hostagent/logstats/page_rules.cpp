/*
 * Sorts requests into page views and the rest, and reduces a referrer to the bare host it is
 * counted under. Both page tests expect a page key, already cut before "?" or "#", so "/a.css?v=2"
 * arrives as "/a.css". The tables of asset codes and host characters are built at compile time,
 * which leaves a call with lookups alone. The functions share no changing state and need no order
 * of calls.
 */
#include "hosting/hostagent/logstats/page_rules.h"

#include <algorithm>
#include <array>

#include "hosting/hostagent/logstats/byte_scan.h"

namespace hostagent {
namespace {

constexpr std::array<std::string_view, 23> kAssetExtensions = {
    ".css", ".js",   ".png",  ".jpg", ".jpeg", ".gif", ".webp", ".avif", ".svg", ".ico", ".woff", ".woff2",
    ".ttf", ".eot", ".map", ".mp4", ".webm", ".mp3", ".pdf",  ".zip",  ".json", ".xml", ".txt"};
// The length of ".woff2" with its dot. A longer entry in the list above is not found until this is
// raised, and extensionCode has room for seven bytes at most.
constexpr size_t kLongestExtension = 6;

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An extension of up to seven bytes, and its length, in one number.
constexpr uint64_t extensionCode(std::string_view ext) {
  // The length takes the top byte, character i the bits from 8 * i on: ".JS" and ".js" both give 3
  // << 56 | '.' | 'j' << 8 | 's' << 16. An eighth character would run into the length.
  uint64_t code = static_cast<uint64_t>(ext.size()) << 56;
  for (size_t i = 0; i < ext.size(); ++i) code |= static_cast<uint64_t>(static_cast<unsigned char>(lower(ext[i]))) << (8 * i);
  return code;
}

// Sorted, for a binary search.
constexpr std::array<uint64_t, kAssetExtensions.size()> kAssetCodes = [] {
  std::array<uint64_t, kAssetExtensions.size()> codes{};
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = extensionCode(kAssetExtensions[i]);
  std::sort(codes.begin(), codes.end());
  return codes;
}();

bool schemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? letter : letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Bytes from 0x80 up stay false, so a host in raw UTF-8 is refused while its "xn--" form passes.
// The ":" is left out as well; referrerHost admits it between brackets only.
constexpr std::array<bool, 256> kHostChars = [] {
  std::array<bool, 256> ok{};
  for (int c = 0; c < 256; ++c) {
    ok[static_cast<size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  for (char c : std::string_view(".-_~%!$&'()*+,;=")) ok[static_cast<unsigned char>(c)] = true;
  return ok;
}();

bool hostChar(char c) { return kHostChars[static_cast<unsigned char>(c)]; }

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool isStaticAsset(std::string_view key) {
  // The extension runs from the last element's last "." on, so it lies
  // within the last bytes: a "/" or nothing there is no asset extension.
  const size_t n = key.size();
  // The nearest "." from the end decides: "/js/app.min.js" stops at back = 3 and looks up ".js",
  // "/index.html" stops at 5 with ".html", which is not in the table.
  for (size_t back = 1; back <= kLongestExtension && back <= n; ++back) {
    const char c = key[n - back];
    if (c == '/') return false;
    if (c != '.') continue;
    return std::binary_search(kAssetCodes.begin(), kAssetCodes.end(), extensionCode(key.substr(n - back)));
  }
  return false;
}

bool isPageView(std::string_view method, int status, std::string_view key) {
  if (status >= 400 || status == 301 || status == 302 || method != "GET") return false;
  // The size test has to come first, as it makes key[1] exist; the one-character test then spares
  // ordinary paths the full comparison.
  if (key.size() >= 13 && key[1] == '.' && key.substr(0, 13) == "/.well-known/") return false;
  return !isStaticAsset(key);
}

bool referrerHost(std::string_view ref, std::string_view site, std::string& host) {
  if (ref.empty() || ref == "-") return false;
  const char* const end = ref.data() + ref.size();
  using bytescan::marksBelow;
  using bytescan::marksOf;
  // The cast keeps bytes from 0x80 up from being negative and so passing as control characters.
  // This test and the one on whole words state the same condition and must change together.
  const auto unprintable = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; };
  if (bytescan::find(ref.data(), end, [](uint64_t w) { return marksBelow(w, 0x21) | marksOf(w, 0x7f); },
                     unprintable) != end) {
    return false;
  }
  // scheme "://" authority, the only form with a host
  size_t i = 0;
  while (i < ref.size() && schemeChar(ref[i], i == 0)) ++i;
  if (i == 0 || ref.substr(i, 3) != "://") return false;
  const char* from = ref.data() + i + 3;
  const char* to = bytescan::find(
      from, end, [](uint64_t w) { return marksOf(w, '/') | marksOf(w, '?') | marksOf(w, '#'); },
      [](char c) { return c == '/' || c == '?' || c == '#'; });
  std::string_view authority(from, static_cast<size_t>(to - from));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view name;
  // An IPv6 address contains colons itself, so its port is looked for after the "]": "[::1]:80"
  // gives the name "::1".
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    name = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !allDigits(after.substr(1)))) return false;
    for (char c : name)
      if (!hostChar(c) && c != ':') return false;
  } else {
    const size_t colon = authority.find(':');
    name = authority.substr(0, colon);
    if (colon != std::string_view::npos && !allDigits(authority.substr(colon + 1))) return false;
    for (char c : name)
      if (!hostChar(c)) return false;
  }
  if (name.empty()) return false;
  if (name.size() >= 4 && lower(name[0]) == 'w' && lower(name[1]) == 'w' && lower(name[2]) == 'w' && name[3] == '.') {
    name.remove_prefix(4);
  }
  host.resize(name.size());
  for (size_t k = 0; k < name.size(); ++k) host[k] = lower(name[k]);
  return !host.empty() && host != site;
}

}  // namespace hostagent
