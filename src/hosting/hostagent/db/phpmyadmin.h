// phpMyAdmin from the project's own releases: the newest version from its
// feed, the archive checked against its SHA-256 sum, unpacked beside the
// live copy, configured and swapped in by renames, so the web server sees
// either the old or the new complete tree.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/runner.h"
#include "base/error.h"

namespace hostagent {

// Where the version feed and the release files are.
struct PMAEndpoints {
  std::string feed;   // the JSON feed with the member "version"
  std::string files;  // base of /phpMyAdmin/<v>/phpMyAdmin-<v>-all-languages.tar.gz
};
// The project's public ones; PANEL_TEST_PMA_URL replaces the web site that
// serves the feed, PANEL_TEST_PMA_FILES the release host.
PMAEndpoints pmaEndpoints();

std::string pmaDir();      // <opt>/phpmyadmin
std::string pmaVersion();  // the trimmed .installed-version, "" when unreadable
// A version is recorded and index.php is there.
bool pmaInstalled();

// n characters of a-z, A-Z and 0-9, each equally likely.
base::Result<std::string> randomAlnum(size_t n);

// Whether version a is newer than b, comparing dot-separated numbers.
bool newerVersion(const std::string& a, const std::string& b);

// Lower-case hex SHA-256 of the file's content.
base::Result<std::string> sha256File(const std::string& path);

// The newest release according to the feed.
base::Result<std::string> latestPMA(const PMAEndpoints& at = pmaEndpoints());

// The latest version, asked at most every 12 hours (a failed attempt
// counts too); the lock is held across the fetch, so callers meeting at
// once wait for one fetch.
class LatestVersionCache {
 public:
  using Fetch = std::function<base::Result<std::string>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  LatestVersionCache(Fetch fetch, Clock now);
  std::string get();  // "" until a fetch has succeeded

 private:
  std::mutex mu_;
  Fetch fetch_;
  Clock now_;
  std::optional<std::chrono::steady_clock::time_point> lastAttempt_;
  std::string version_;
};
std::string cachedLatestPMA();

// config.inc.php for the installation directory and cookie secret.
std::string pmaConfig(const std::string& dir, const std::string& secret);

// Moves the tree fresh to live, the previous live tree to live.old for the
// moment of the swap; when the second rename fails the old tree is put back.
base::Error swapInTree(const std::string& fresh, const std::string& live);

// Installs or updates phpMyAdmin; returns the installed version.
base::Result<std::string> installPMA(agent::Writer& log, const PMAEndpoints& at = pmaEndpoints());

}  // namespace hostagent
