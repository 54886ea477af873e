// Installing a headless browser for the site pictures: the distribution's
// Chromium headless shell (or Chromium itself on Debian), else the current
// Chrome for Testing headless shell into /opt/kovra-headless, taken over
// HTTPS from the project's storage host only (and checked against a digest
// when the administrator pinned one).
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "agent/runner.h"
#include "base/error.h"
#include "base/json.h"

namespace hostagent {

inline constexpr const char* kHeadlessDir = "/opt/kovra-headless";

// Where the Chrome for Testing shell comes from and goes to.
struct CfTSource {
  std::string listURL;        // the list of last known good versions with downloads
  std::string storagePrefix;  // every download address must begin with it
  std::string sha256;         // a digest the archive must have, lower-case hex; "" checks none
  std::string dir;            // the installation folder
};
// The built-in source; PANEL_SHOT_SHA256 pins a digest.
CfTSource cftSource();

// What the installer looks at; tests point it elsewhere.
struct ShotSetupPlaces {
  std::vector<std::string> renderers;
  std::string osRelease;
  CfTSource cft;
};
ShotSetupPlaces shotSetupPlaces();

// The job body of shot.setup.
base::Error shotSetup(agent::Writer& log, const ShotSetupPlaces& at = shotSetupPlaces());

// Whether apt has an installation candidate for the package (asked also in
// test mode: it changes nothing).
bool aptCandidate(const std::string& package);

base::Error installCfT(agent::Writer& log, const CfTSource& src);

// The shell's download address from the version list (the stable channel's
// last linux64 entry) and the version; an empty address when there is none
// or it lies outside prefix.
struct CfTEntry {
  std::string Platform;
  std::string URL;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("platform", &CfTEntry::Platform), json::field("url", &CfTEntry::URL)};
  }
};
struct CfTChannel {
  std::string Version;
  std::map<std::string, std::vector<CfTEntry>> Downloads;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("version", &CfTChannel::Version), json::field("downloads", &CfTChannel::Downloads)};
  }
};
struct CfTList {
  std::map<std::string, CfTChannel> Channels;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("channels", &CfTList::Channels)}; }
};
struct CfTDownload {
  std::string version;
  std::string url;
};
CfTDownload cftDownload(const CfTList& list, const std::string& prefix);

// One GET of up to 600 MiB within 15 minutes into path.
base::Error downloadBig(const std::string& url, const std::string& path);

// Unpacks a zip archive into dir; entry names are cleaned first, and one
// that leaves dir stops with "ungültiger Pfad im Archiv". Links are skipped.
base::Error unzipTo(const std::string& archive, const std::string& dir);

// The names of the libraries that ldd reports as "not found".
std::vector<std::string> missingLibs(const std::string& lddOutput);

// Registers shot.setup.
void registerShotSetupAction();

}  // namespace hostagent
