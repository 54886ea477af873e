/*
 * Normalises and checks the description of one site and derives the names other hosting code
 * builds on. validate() trims and lower-cases Domain before anything else, so the later checks and
 * the caller see its final form. The checks run from the name over certificate, PHP version and
 * document root to redirects and nginx text, and the first error ends them. ValidDomain() changes
 * nothing, so code calling it directly has to fold the case itself.
 */
#include "hosting/hostagent/sites/domain_spec.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/text.h"
#include "hosting/hostagent/patterns.h"
#include "hosting/hostagent/sites/redirects.h"
#include "hosting/hostagent/sites/site_settings.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

constexpr size_t kMaxUserName = 32;

std::string sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

bool ValidDomain(std::string_view name) {
  if (name.size() < 4 || name.size() > 253) return false;
  std::vector<std::string> parts = base::Split(name, ".");
  if (parts.size() < 2) return false;
  const Patterns& p = patterns();
  // In shop.example.test, shop and example are held against the label pattern, test against the
  // one for the last part.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!matches(p.label, parts[i])) return false;
  }
  return matches(p.topLabel, parts.back());
}

std::string SysUser(std::string_view domain) {
  std::string user = "w_";
  for (char c : domain) user.push_back(c == '.' || c == '-' ? '_' : c);
  if (user.size() <= kMaxUserName) return user;
  // 25 characters, the underscore and 6 hex digits make exactly 32. The digest is taken from the
  // domain, not from the mapped name, so long names differing only in "." and "-" still end
  // differently, barring a chance collision.
  return user.substr(0, 25) + "_" + sha1Hex(domain).substr(0, 6);
}

base::Error ValidDocRoot(std::string_view docRoot) {
  if (docRoot.empty()) return {};
  if (!matches(patterns().docRoot, docRoot) || docRoot.find("..") != std::string_view::npos) {
    return base::Error("Dokumentenstamm muss „public“ oder ein Unterordner davon sein, z. B. public/public");
  }
  return {};
}

std::vector<std::string> phpVersions() {
  if (paths::DryRun()) return {"8.2", "8.3"};
  std::vector<std::string> out;
  DIR* d = ::opendir("/etc/php");
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Like the glob /etc/php/*/fpm: a folder (links followed) holding an entry "fpm".
    struct stat st;
    const std::string dir = "/etc/php/" + name;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::lstat((dir + "/fpm").c_str(), &st) == 0) out.push_back(name);
  }
  ::closedir(d);
  // Text order puts 8.10 before 8.2.
  std::sort(out.begin(), out.end());
  return out;
}

base::Error DomainSpec::validate() {
  Domain = base::ToLower(base::TrimSpace(Domain));
  if (!ValidDomain(Domain)) return base::Error("ungültiger Domainname");
  if (!CertName.empty()) {
    const std::string suffix = "." + CertName;
    // For CertName example.test, shop.example.test passes; myexample.test fails for want of the
    // dot, example.test itself for its length.
    const bool parent = Domain.size() > suffix.size() &&
                        Domain.compare(Domain.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (!ValidDomain(CertName) || !parent) return base::Error("ungültiges Zertifikat");
  }
  const auto installed = [&] {
    const std::vector<std::string> versions = phpVersions();
    return std::ranges::find(versions, PHP) != versions.end();
  };
  // The pattern goes first, so installed versions are looked up only for a well-formed one.
  if (!matches(patterns().phpVersion, PHP) || !installed()) {
    return base::Error("PHP-Version " + PHP + " ist nicht installiert");
  }
  if (auto lines = phpLines(*this); lines.err) return lines.err;
  if (base::Error e = ValidDocRoot(DocRoot)) return e;
  if (base::Error e = ValidRedirects(*this)) return e;
  return ValidNginxExtra(NginxExtra);
}

}  // namespace hostagent
