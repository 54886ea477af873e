/*
 * Serves the panel's actions on PHP versions: listing them, setting up the outside archive,
 * installing and removing. The handlers check a request and refuse it at once, while the apt work
 * runs in a job that writes to its log. installBody turns to the archive only when the present
 * sources lack the version. phpRemove purges the packages and then has clearVersionTree tidy the
 * version's folder.
 */
#include "hosting/hostagent/php/php_versions.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "agent/runner.h"
#include "agent/system/apt.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/patterns.h"
#include "hosting/hostagent/php/php_archive.h"
#include "hosting/hostagent/php/php_packages.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

namespace json = base::json;

// The most paths named in the note about files left behind; further ones are dropped without a
// count.
constexpr size_t kShownLeftovers = 5;

// RepoSupported and OS are set only while the archive is not configured. Being optional, they keep
// "not asked" apart from a plain no.
struct ListReply {
  std::vector<PHPInfo> Installed;
  std::vector<std::string> Available;
  bool Repo = false;
  std::optional<bool> RepoSupported;
  std::optional<std::string> OS;

  static constexpr auto jsonFields() {
    using R = ListReply;
    return std::tuple{json::field("installed", &R::Installed), json::field("available", &R::Available),
                      json::field("repo", &R::Repo), json::omitEmpty("repo_supported", &R::RepoSupported),
                      json::omitEmpty("os", &R::OS)};
  }
};

struct VersionRequest {
  std::string Version;
  static constexpr auto jsonFields() { return std::tuple{json::field("version", &VersionRequest::Version)}; }
};

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// systemctl is-active answers through its exit status, so an inactive unit shows up as a failed
// run.
bool fpmActive(const std::string& v) {
  if (paths::DryRun()) return true;
  return base::RunProcess("systemctl", {"is-active", "--quiet", "php" + v + "-fpm"}).failure.empty();
}

base::Result<json::Raw> phpList(const json::Raw&) {
  ListReply r;
  for (const auto& v : phpVersions()) r.Installed.push_back({v, fpmActive(v)});
  r.Available = availablePHP();
  const PHPArchive archive = phpArchive();
  r.Repo = repoEnabled(archive);
  // repoSupported asks a server, so the list waits for that only when the answer matters. A server
  // out of reach counts as not supported here, which lets the list be shown anyway; enableRepoFor
  // reports the same case as an error.
  if (!r.Repo) {
    const OSTarget os = thisSystem();
    auto supported = repoSupported(archive, os.ID, os.Codename);
    r.RepoSupported = !supported.err && supported.value;
    r.OS = os.Name;
  }
  return agent::Reply(r);
}

base::Result<json::Raw> phpRepo(const json::Raw&) {
  return agent::JobReply(agent::StartJob("php.repo", "PHP-Repository einrichten", [](agent::Writer& log) {
    if (base::Error e = enableRepo(log)) return base::Result<json::Raw>(e);
    return agent::NoResult();
  }));
}

base::Result<json::Raw> installBody(agent::Writer& log, const std::string& v) {
  if (!contains(availablePHP(), v)) {
    if (base::Error e = enableRepo(log)) return e;
    // Asked again, because an archive that was added, or was there already, may still lack this
    // version.
    if (!contains(availablePHP(), v)) return base::Error("PHP " + v + " ist für dieses System nicht verfügbar");
  }
  std::vector<std::string> args = {"install", "-y", "-q"};
  // For 8.2 this gives php8.2-fpm, php8.2-cli and so on. apt-get refuses the whole call when it
  // cannot find one of the names, so the optional packages have a call of their own whose result
  // is ignored.
  for (const auto& suffix : phpPackages()) args.push_back("php" + v + "-" + suffix);
  if (auto r = agent::AptGet(log, args, {.cLocale = true}); r.err) return r.err;
  // Only where the sources offer them.
  (void)agent::AptGet(log, {"install", "-y", "-q", "php" + v + "-imagick", "php" + v + "-redis"}, {.cLocale = true});
  // Both starts the service now and has it start at boot.
  if (auto r = agent::Run(&log, {}, "systemctl", {"enable", "--now", "php" + v + "-fpm"}); r.err) return r.err;
  return agent::Reply(json::Object().set("version", v));
}

base::Result<json::Raw> phpInstall(const json::Raw& params) {
  VersionRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  // Checked before the job starts, since the text becomes part of package and unit names.
  if (!matches(patterns().phpVersion, req.Version)) return base::Error("ungültige PHP-Version");
  const std::string v = req.Version;
  return agent::JobReply(agent::StartJob("php.install", "PHP " + v + " installieren",
                                         [v](agent::Writer& log) { return installBody(log, v); }));
}

// The packages of a version that dpkg knows.
std::vector<std::string> installedPackages(const std::string& v) {
  base::ProcessOptions opts;
  opts.mergeStderr = false;
  // The star is a pattern for dpkg-query itself. When nothing matches, the command fails and the
  // list stays empty, which phpRemove reports as an error.
  auto ran = base::RunProcess("dpkg-query", {"-W", "-f", "${Package}\n", "php" + v + "-*"}, opts);
  std::vector<std::string> names;
  if (ran.failure.empty()) names = parsePackageNames(ran.output);
  // Test mode gets at least the FPM package, so that a removal can be played through without PHP
  // on the machine.
  if (paths::DryRun() && !contains(names, "php" + v + "-fpm")) names.push_back("php" + v + "-fpm");
  return names;
}

// apt-get remove keeps the configuration of removed packages, and a version
// whose fpm folder is still there counts as installed: sites could be put
// on a PHP that is gone. So the packages are purged, the panel's own
// snippets go, and what the purge left empty is cleared away.
void clearVersionTree(agent::Writer& log, const std::string& v) {
  // The panel's snippets must go before the pruning, which would otherwise keep them as files of
  // the administrator and leave their folders standing.
  agent::RemoveFile(phpSnippetPath(v, "fpm"));
  agent::RemoveFile(phpSnippetPath(v, "cli"));
  const std::string tree = "/etc/php/" + v;
  if (paths::DryRun()) {
    base::Logf("[test] räume {} auf", tree);
    return;
  }
  std::vector<std::string> left = pruneLeftovers(tree);
  // Only what lies below fpm is worth a note, as that folder makes the version count as installed:
  // /etc/php/8.2/fpm/own.conf is named, /etc/php/8.2/cli/php.ini is not.
  std::erase_if(left, [&](const std::string& p) { return p.rfind(tree + "/fpm/", 0) != 0; });
  if (left.empty()) return;
  if (left.size() > kShownLeftovers) left.resize(kShownLeftovers);
  log.write("Hinweis: " + tree + "/fpm bleibt, dort liegen noch eigene Dateien: " + base::Join(left, ", ") + "\n");
}

base::Result<json::Raw> phpRemove(const json::Raw& params) {
  VersionRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  const std::string v = req.Version;
  const std::vector<std::string> installed = phpVersions();
  if (!matches(patterns().phpVersion, v) || !contains(installed, v)) {
    return base::Error("PHP-Version ist nicht installiert");
  }
  // The version is known to be in the list by now, so a size below two means it is the last one.
  if (installed.size() < 2) return base::Error("die letzte PHP-Version kann nicht entfernt werden");
  // A pool file of the panel means that the version is still in use. The message gives the number
  // of pools and the first file as an example.
  if (const auto pools = panelPools(v); !pools.empty()) {
    return base::Errorf("PHP {} wird noch verwendet ({} Pool(s), z. B. {})", v, pools.size(), base::Base(pools.front()));
  }
  return agent::JobReply(agent::StartJob("php.remove", "PHP " + v + " entfernen", [v](agent::Writer& log) {
    const std::vector<std::string> names = installedPackages(v);
    if (names.empty()) return base::Result<json::Raw>(base::Error("keine Pakete gefunden"));
    std::vector<std::string> args = {"remove", "--purge", "-y", "-q"};
    args.insert(args.end(), names.begin(), names.end());
    if (auto r = agent::AptGet(log, args, {.cLocale = true}); r.err) return base::Result<json::Raw>(r.err);
    // Reached only after a successful purge, so a failed one leaves the snippets and the folder in
    // place.
    clearVersionTree(log, v);
    return agent::NoResult();
  }));
}

}  // namespace

// PHP reads the files in conf.d in alphabetical order, so the prefix 99 lets these values win over
// those of files sorted earlier. The target is "fpm" or "cli", each with its own folder.
std::string phpSnippetPath(const std::string& version, const std::string& target) {
  return "/etc/php/" + version + "/" + target + "/conf.d/99-" + base::ProgramName + ".ini";
}

void registerPHPVersionActions() {
  agent::Register("php.list", phpList);
  agent::Register("php.repo", phpRepo);
  agent::Register("php.install", phpInstall);
  agent::Register("php.remove", phpRemove);
}

}  // namespace hostagent
