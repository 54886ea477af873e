/*
 * Installs and updates phpMyAdmin in one folder and tells which version is there and which is the
 * latest. installPMA asks the feed for the version, downloads the archive and its checksum into a
 * scratch folder, compares them, and unpacks and configures a new tree beside the live one. Only
 * then does swapInTree exchange the two by renaming, so a failure before that leaves the live copy
 * as it was. The version file written into the new tree is what pmaVersion and pmaInstalled read
 * later.
 */
#include "hosting/hostagent/db/phpmyadmin.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/files.h"
#include "base/identity.h"
#include "base/random_text.h"
#include "base/text.h"
#include "hosting/hostagent/db/tar_gz.h"
#include "hosting/hostagent/net/download.h"
#include "hosting/hostagent/patterns.h"
#include "paths/outside.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

namespace json = base::json;

struct VersionFeed {
  std::string Version;
  static constexpr auto jsonFields() { return std::tuple{json::field("version", &VersionFeed::Version)}; }
};

// The whole part must be a number that fits: "10" gives 10, while "2-rc1", an empty part or an
// overflow gives 0.
int64_t versionPart(const std::string& s) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() ? n : 0;
}

// Best effort: errors are ignored, and a missing path is not one. A symbolic link is removed
// itself, not what it points to.
void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A folder of the agent's own below TMPDIR, removed with its content.
class ScratchDir {
 public:
  // mkdtemp replaces the X characters in place and creates the folder with mode 0700. On failure
  // path_ stays empty, which the user of the class has to check.
  ScratchDir() {
    std::string tmpl = paths::TempDir() + "/kovra-pma-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ScratchDir() {
    if (!path_.empty()) removeTree(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

PMAEndpoints pmaEndpoints() {
  return {paths::Outside("PANEL_TEST_PMA_URL", "https://www.phpmyadmin.net") + "/home_page/version.json",
          paths::Outside("PANEL_TEST_PMA_FILES", "https://files.phpmyadmin.net")};
}

std::string pmaDir() { return paths::Join(paths::Opt(), "phpmyadmin"); }

std::string pmaVersion() {
  auto text = base::ReadFile(paths::Join(pmaDir(), ".installed-version"));
  return text.err ? "" : std::string(base::TrimSpace(text.value));
}

// Both are needed: the version file alone does not show that the program is there.
bool pmaInstalled() { return !pmaVersion().empty() && base::FileExists(paths::Join(pmaDir(), "index.php")); }

// Letters and digits only, so the result can stand in a quoted PHP string without escaping.
base::Result<std::string> randomAlnum(size_t n) {
  return base::RandomText("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", n);
}

// Compares numerically part by part, missing parts counting as 0: "5.2.10" is newer than "5.2.2",
// and "5.2" is not newer than "5.2.0".
bool newerVersion(const std::string& a, const std::string& b) {
  const std::vector<std::string> pa = base::Split(a, "."), pb = base::Split(b, ".");
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? versionPart(pa[i]) : 0;
    const int64_t y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

base::Result<std::string> sha256File(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), std::fclose);
  if (!f) return base::ErrnoError("open", path, errno);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return base::Error("SHA-256 nicht verfügbar");
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) EVP_DigestUpdate(ctx.get(), buf, n);
  // fread returns 0 at the end and on an error alike; without this check the digest of a partly
  // read file would be returned.
  if (std::ferror(f.get())) return base::ErrnoError("read", path, errno);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

base::Result<std::string> latestPMA(const PMAEndpoints& at) {
  if (paths::DryRun()) return std::string("5.2.2");
  VersionFeed feed;
  if (base::Error e = getJSON(at.feed, feed)) return e;
  // The version becomes part of the download address in installPMA, so a value of unexpected form
  // is refused here.
  if (!matches(patterns().releaseVersion, feed.Version)) {
    return base::Error("unerwartete Versionsangabe von " + hostOf(at.feed));
  }
  return feed.Version;
}

LatestVersionCache::LatestVersionCache(Fetch fetch, Clock now) : fetch_(std::move(fetch)), now_(std::move(now)) {}

// The lock is held during the fetch, so parallel callers wait for one result instead of each
// asking the feed.
std::string LatestVersionCache::get() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = now_();
  if (!lastAttempt_ || now - *lastAttempt_ > std::chrono::hours(12)) {
    // Set before the fetch, so a failed attempt also counts: the next one follows only after more
    // than twelve hours, and until then the last known version is returned.
    lastAttempt_ = now;
    auto v = fetch_();
    if (!v.err) version_ = v.value;
  }
  return version_;
}

std::string cachedLatestPMA() {
  // One cache for the whole process. The steady clock keeps the interval right when the system
  // time is changed.
  static LatestVersionCache cache([] { return latestPMA(); }, [] { return std::chrono::steady_clock::now(); });
  return cache.get();
}

// Both values are placed into single-quoted PHP strings as they are, so neither may contain a
// quote or a backslash.
std::string pmaConfig(const std::string& dir, const std::string& secret) {
  std::string c;
  c += "<?php\n";
  c += std::string("// verwaltet von ") + base::ProgramName + " – wird bei jeder Aktualisierung neu geschrieben\n";
  c += "declare(strict_types=1);\n";
  c += "$cfg['blowfish_secret'] = '" + secret + "';\n";
  c += "$i = 1;\n";
  c += "$cfg['Servers'][$i]['auth_type'] = 'cookie';\n";
  c += "$cfg['Servers'][$i]['host'] = 'localhost';\n";
  c += "$cfg['Servers'][$i]['compress'] = false;\n";
  c += "$cfg['Servers'][$i]['AllowNoPassword'] = false;\n";
  c += "$cfg['Servers'][$i]['AllowRoot'] = false;\n";
  // dir must be the final folder, not the one the file is first written to, as the path has to
  // hold after the swap.
  c += "$cfg['TempDir'] = '" + dir + "/tmp';\n";
  c += "$cfg['UploadDir'] = '';\n";
  c += "$cfg['SaveDir'] = '';\n";
  c += "$cfg['LoginCookieValidity'] = 3600;\n";
  c += "$cfg['VersionCheck'] = false;\n";
  c += "$cfg['SendErrorReports'] = 'never';\n";
  c += "$cfg['ShowPhpInfo'] = false;\n";
  c += "$cfg['DefaultLang'] = 'de';\n";
  return c;
}

base::Result<std::string> installPMA(agent::Writer& log, const PMAEndpoints& at) {
  auto latest = latestPMA(at);
  if (latest.err) return base::Error("aktuelle phpMyAdmin-Version nicht ermittelbar: " + latest.err.text());
  const std::string version = latest.value;
  log.write("Lade phpMyAdmin " + version + " (" + hostOf(at.files) + ") …\n");
  if (paths::DryRun()) return version;

  ScratchDir scratch;
  if (scratch.path().empty()) return base::ErrnoError("mkdtemp", "kovra-pma-", errno);
  const std::string url =
      at.files + "/phpMyAdmin/" + version + "/phpMyAdmin-" + version + "-all-languages.tar.gz";
  const std::string tarball = scratch.path() + "/pma.tar.gz";
  const std::string sumFile = scratch.path() + "/pma.sha256";
  if (base::Error e = httpGet(url, tarball)) return e;
  if (base::Error e = httpGet(url + ".sha256", sumFile)) return base::Error("Prüfsumme nicht verfügbar: " + e.text());
  auto digest = sha256File(tarball);
  if (digest.err) return digest.err;
  // The first field of the checksum file is the digest; a file name may follow it. An unreadable
  // file yields no fields and ends in the same error as a mismatch.
  auto sumText = base::ReadFile(sumFile);
  const std::vector<std::string> fields = base::Fields(sumText.err ? "" : sumText.value);
  if (fields.empty() || !base::EqualFold(fields[0], digest.value)) {
    return base::Error("Prüfsumme des phpMyAdmin-Downloads stimmt nicht");
  }
  log.write("Prüfsumme ok, entpacke …\n");

  // A sibling of the live folder, so the swap can be a plain rename. Leftovers of an interrupted
  // run are removed first.
  const std::string live = pmaDir(), fresh = live + ".new";
  removeTree(fresh);
  if (base::Error e = extractTarGz(tarball, fresh)) return e;
  removeTree(fresh + "/setup");
  // An existing folder is fine, as the archive may bring its own.
  if (::mkdir((fresh + "/tmp").c_str(), 0700) != 0 && errno != EEXIST) {
    return base::ErrnoError("mkdir", fresh + "/tmp", errno);
  }
  // Every installation gets a new secret, so login cookies encrypted with the previous one are no
  // longer valid after an update.
  auto secret = randomAlnum(32);
  if (secret.err) return secret.err;
  const std::string config = fresh + "/config.inc.php";
  // Mode 0640 with the owner root:www-data set below lets the web server's group read the secret
  // but not change the file.
  if (base::Error e = agent::WriteFile(config, pmaConfig(live, secret.value), 0640)) return e;
  (void)agent::WriteFile(fresh + "/.installed-version", version + "\n", 0644);
  (void)agent::Run(nullptr, {}, "chown", {"root:www-data", config});
  (void)agent::Run(nullptr, {}, "chown", {"www-data:www-data", fresh + "/tmp"});

  if (base::Error e = swapInTree(fresh, live)) return e;
  return version;
}

// Both paths must lie on one file system, or rename fails. Between the two renames the live path
// is missing for a moment.
base::Error swapInTree(const std::string& fresh, const std::string& live) {
  const std::string old = live + ".old";
  removeTree(old);
  struct stat st;
  // lstat also sees a dangling link, which is then moved aside like a folder.
  const bool hadLive = ::lstat(live.c_str(), &st) == 0;
  if (hadLive && ::rename(live.c_str(), old.c_str()) != 0) return base::ErrnoError("rename", live, errno);
  if (::rename(fresh.c_str(), live.c_str()) != 0) {
    // Captured before the rename back, which could overwrite errno.
    const base::Error e = base::ErrnoError("rename", fresh, errno);
    if (hadLive) (void)::rename(old.c_str(), live.c_str());
    return e;
  }
  // The previous tree goes only once the new one is in place; until then it is what the rollback
  // needs.
  removeTree(old);
  return {};
}

}  // namespace hostagent
