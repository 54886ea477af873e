/*
 * Finds out whether the packager's archive is configured and serves this release, and adds it to
 * apt's sources with a way back. enableRepo fills in the archive and the system and hands both to
 * enableRepoFor, which asks repoEnabled, then repoSupported, then takes the Debian or the Ubuntu
 * path and refreshes apt's index. The source files listed before the change decide which ones a
 * failed refresh takes out again. In test mode the answers come from environment variables and no
 * keyring is downloaded.
 */
#include "hosting/hostagent/php/php_archive.h"

#include <glob.h>

#include <set>

#include "agent/system/apt.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/log.h"
#include "base/text.h"
#include "hosting/hostagent/net/download.h"
#include "hosting/hostagent/os_id.h"
#include "hosting/hostagent/php/archive_download.h"
#include "hosting/hostagent/php/php_packages.h"
#include "paths/outside.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// apt-get in the C locale, with the runner's time limit.
agent::AptGetOptions cLocale() {
  agent::AptGetOptions o;
  o.cLocale = true;
  return o;
}

// Collects matches pattern by pattern, so a path that fits two patterns is listed twice. A pattern
// that matches nothing, or a glob that fails, adds nothing and is not reported.
std::vector<std::string> globAll(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const auto& p : patterns) {
    glob_t g{};
    if (::glob(p.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
  }
  return out;
}

// The keyring package has to be installed before the source entry is written: the entry's
// signed-by names the key file that package brings, and apt cannot verify the archive without it.
base::Error addDebianArchive(agent::Writer& log, const PHPArchive& a, const std::string& codename) {
  std::string package;
  CheckedDownload got;
  if (paths::DryRun()) {
    base::Logf("[test] lade {}", a.KeyringURL);
    package = paths::TempDir() + "/" + base::Base(a.KeyringURL);
  } else {
    auto d = downloadChecked(a.KeyringURL, a.KeyringSHA256, paths::TempDir());
    if (d.err) return base::Error("Schlüssel des PHP-Repositorys nicht ladbar: " + d.err.text());
    got = d.value;
    package = got.file;
  }
  auto installed = agent::Run(&log, agent::aptEnv(), "dpkg", {"-i", package});
  // Runs before dpkg's result is looked at, so the temporary folder goes after a failed install
  // too. In test mode nothing was downloaded and got.file is still empty.
  if (!got.file.empty()) removeDownload(got);
  if (installed.err) return installed.err;
  return agent::WriteFile(paths::Join(a.SourcesDir, "php.list"),
                          "deb [signed-by=" + a.KeyringFile + "] " + a.DebianURL + " " + codename + " main\n", 0644);
}

base::Error addUbuntuPPA(agent::Writer& log, const PHPArchive& a) {
  if (auto r = agent::AptGet(log, {"install", "-y", "-q", "software-properties-common"}, cLocale()); r.err) {
    return r.err;
  }
  // The package installed above provides this command. With --no-update the index refresh is left
  // to enableRepoFor, where a failure leads to the rollback.
  return agent::Run(&log, agent::aptEnv(), "add-apt-repository", {"-y", "--no-update", a.PPA}).err;
}

}  // namespace

PHPArchive phpArchive() {
  PHPArchive a;
  a.Packager = "Kopa";
  a.DebianURL = paths::Outside("PANEL_TEST_PHP_ARCHIVE_URL", "https://packages.kopa.org/php/");
  a.KeyringURL = paths::Outside("PANEL_TEST_PHP_KEYRING_URL", "https://packages.kopa.org/kopa-archive-keyring.deb");
  // Trimmed and lower-cased, so a variable holding just spaces counts as no digest.
  a.KeyringSHA256 = base::ToLower(base::TrimSpace(paths::Env("PANEL_PHP_KEYRING_SHA256")));
  a.KeyringFile = "/usr/share/keyrings/kopa-archive-keyring.gpg";
  a.PPA = "ppa:veltan/php";
  a.PPAURL = paths::Outside("PANEL_TEST_PHP_PPA_URL", "https://ppa.launchpadcontent.net/veltan/php/ubuntu/");
  a.SourcesDir = "/etc/apt/sources.list.d";
  return a;
}

OSTarget thisSystem() {
  const OSID id = osID();
  return {id.ID, id.Codename, osName(id.ID, id.Codename)};
}

// Goes by file names alone; the entries inside are not read.
bool repoEnabled(const PHPArchive& a) {
  if (paths::DryRun()) return paths::Env("PANEL_TEST_REPO") == "1";
  const std::string d = a.SourcesDir + "/";
  return !globAll({d + "*kopa*", d + "php.list", d + "*veltan*"}).empty();
}

std::vector<std::string> repoFiles(const PHPArchive& a) {
  const std::string d = a.SourcesDir + "/";
  return globAll({d + "*veltan*", d + "php.list", d + "*kopa*"});
}

// Three outcomes: false without a request for another distribution or an empty codename, an error
// when the server gives no answer, otherwise whether the status is exactly 200. For "bookworm" the
// address asked is dists/bookworm/Release below the archive, which is why both base addresses must
// end in a slash.
base::Result<bool> repoSupported(const PHPArchive& a, const std::string& id, const std::string& codename) {
  if (paths::DryRun()) return paths::Env("PANEL_TEST_REPO_UNSUPPORTED") != "1";
  std::string base;
  if (id == "debian") base = a.DebianURL;
  if (id == "ubuntu") base = a.PPAURL;
  if (base.empty() || codename.empty()) return false;
  auto status = httpHead(base + "dists/" + codename + "/Release", std::chrono::seconds(15));
  if (status.err) return base::Error("PHP-Repository nicht erreichbar: " + status.err.text());
  return status.value == 200;
}

base::Error enableRepo(agent::Writer& log) { return enableRepoFor(log, phpArchive(), thisSystem()); }

base::Error enableRepoFor(agent::Writer& log, const PHPArchive& a, const OSTarget& os) {
  if (repoEnabled(a)) return {};
  auto supported = repoSupported(a, os.ID, os.Codename);
  if (supported.err) return supported.err;
  if (!supported.value) {
    return base::Error("das PHP-Repository von " + a.Packager + " unterstützt " + os.Name +
                       " noch nicht – verfügbar sind nur die PHP-Versionen des Systems (" +
                       base::Join(availablePHP(), ", ") + ")");
  }
  // Must be taken before anything is added, since files in this set survive the rollback. Outside
  // test mode repoEnabled has just found none under the same patterns; in test mode it answers
  // from the environment, so there may be some here.
  const std::vector<std::string> before = repoFiles(a);
  const std::set<std::string> had(before.begin(), before.end());
  log.write("Richte das PHP-Repository für " + os.Name + " ein …\n");
  base::Error added;
  if (os.ID == "debian") {
    added = addDebianArchive(log, a, os.Codename);
  } else if (os.ID == "ubuntu") {
    added = addUbuntuPPA(log, a);
  } else {
    added = base::Error("für " + os.ID + " gibt es kein PHP-Repository");
  }
  if (added) return added;
  auto update = agent::AptGet(log, {"update", "-q"}, cLocale());
  if (!update.err) return {};
  // Listed afresh, because add-apt-repository picks its own file name. The index is refreshed once
  // more afterwards without the archive; that result is ignored, as the first failure is the one
  // reported.
  for (const auto& f : repoFiles(a)) {
    if (had.count(f)) continue;
    log.write("Entferne " + f + " wieder …\n");
    agent::RemoveFile(f);
  }
  (void)agent::AptGet(log, {"update", "-q"}, cLocale());
  return base::Error("PHP-Repository konnte nicht eingebunden werden und wurde wieder entfernt: " + update.err.text());
}

}  // namespace hostagent
