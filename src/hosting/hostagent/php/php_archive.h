// The outside PHP package archive of one packager, for the PHP versions
// the system's own sources lack: a package archive for Debian, a PPA for
// Ubuntu. Whether it is configured, whether it serves this release, and
// adding it (taken out again when apt cannot use it).
#pragma once

#include <string>
#include <vector>

#include "agent/runner.h"
#include "base/error.h"

namespace hostagent {

struct PHPArchive {
  std::string Packager;       // the name in messages
  std::string DebianURL;      // the archive, ending in "/"
  std::string KeyringURL;     // the keyring package (.deb)
  std::string KeyringSHA256;  // its pinned digest, lower-case hex
  std::string KeyringFile;    // what that package installs
  std::string PPA;            // as add-apt-repository takes it
  std::string PPAURL;         // the PPA's archive, ending in "/"
  std::string SourcesDir;     // apt's source folder
};

// The built-in archive; PANEL_PHP_KEYRING_SHA256 replaces the pinned digest
// when the packager publishes a new keyring package.
PHPArchive phpArchive();

struct OSTarget {
  std::string ID, Codename;
  std::string Name;  // osName
};
OSTarget thisSystem();

// Whether a source file of the archive exists; PANEL_TEST_REPO=1 in test mode.
bool repoEnabled(const PHPArchive& a);
// The archive's source files that exist.
std::vector<std::string> repoFiles(const PHPArchive& a);
// Whether the archive has a release index for this system.
base::Result<bool> repoSupported(const PHPArchive& a, const std::string& id, const std::string& codename);

// Adds the archive for this system; nothing to do when it is configured.
base::Error enableRepo(agent::Writer& log);
base::Error enableRepoFor(agent::Writer& log, const PHPArchive& a, const OSTarget& os);

}  // namespace hostagent
