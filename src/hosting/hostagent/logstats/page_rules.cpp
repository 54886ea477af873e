#include "hosting/hostagent/logstats/page_rules.h"

#include <array>

namespace hostagent {
namespace {

constexpr std::array<std::string_view, 23> kAssetExtensions = {
    ".css", ".js",   ".png",  ".jpg", ".jpeg", ".gif", ".webp", ".avif", ".svg", ".ico", ".woff", ".woff2",
    ".ttf", ".eot", ".map", ".mp4", ".webm", ".mp3", ".pdf",  ".zip",  ".json", ".xml", ".txt"};
constexpr size_t kLongestExtension = 6;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool schemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? letter : letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '~' || c == '%' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
         c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool isStaticAsset(std::string_view key) {
  const size_t slash = key.rfind('/');
  const std::string_view element = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const size_t dot = element.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = element.substr(dot);
  if (ext.size() > kLongestExtension) return false;
  char buf[kLongestExtension];
  for (size_t i = 0; i < ext.size(); ++i) buf[i] = lower(ext[i]);
  const std::string_view folded(buf, ext.size());
  for (std::string_view e : kAssetExtensions)
    if (e == folded) return true;
  return false;
}

bool isPageView(std::string_view method, int status, std::string_view key) {
  if (method != "GET" || status >= 400 || status == 301 || status == 302) return false;
  if (key.substr(0, 13) == "/.well-known/") return false;
  return !isStaticAsset(key);
}

bool referrerHost(std::string_view ref, std::string_view site, std::string& host) {
  if (ref.empty() || ref == "-") return false;
  for (char c : ref)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  // scheme "://" authority, the only form with a host
  size_t i = 0;
  while (i < ref.size() && schemeChar(ref[i], i == 0)) ++i;
  if (i == 0 || ref.substr(i, 3) != "://") return false;
  std::string_view authority = ref.substr(i + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view name;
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
  host.assign(name);
  for (char& c : host) c = lower(c);
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  return !host.empty() && host != site;
}

}  // namespace hostagent
