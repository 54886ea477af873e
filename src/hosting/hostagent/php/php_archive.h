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
  std::string KeyringSHA256;  // a digest it must have, lower-case hex; "" checks none
  std::string KeyringFile;    // what that package installs
  std::string PPA;            // as add-apt-repository takes it
  std::string PPAURL;         // the PPA's archive, ending in "/"
  std::string SourcesDir;     // apt's source folder
};

// The built-in archive. The keyring package is trusted as the packager's
// HTTPS site serves it (the packager renews it, so no digest can be built
// in); PANEL_PHP_KEYRING_SHA256 pins one for administrators who want to.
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
