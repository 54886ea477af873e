/*
 * Installs a headless browser as an agent job. A renderer already present ends the job at once;
 * otherwise the distribution's packages are tried, and last a Chrome for Testing archive is
 * downloaded. That last way runs in a fixed order: libraries through apt, version list to address,
 * archive into a temporary file, digest, unpacking beside the target, swap by rename, and an ldd
 * check of the result. An error before the swap leaves the installed folder untouched. The paths
 * and addresses it works on come in as parameters.
 */
#include "hosting/hostagent/shots/shot_setup.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "agent/system/apt.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/db/phpmyadmin.h"
#include "hosting/hostagent/db/tar_gz.h"
#include "hosting/hostagent/net/download.h"
#include "hosting/hostagent/os_id.h"
#include "hosting/hostagent/shots/shots.h"
#include "paths/outside.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// The -y keeps apt from waiting for an answer that nobody in a background job could give.
const std::vector<std::string> kInstall = {"install", "-y", "-q", "--no-install-recommends"};

// What the Chrome for Testing shell links against, in the names of the
// 64-bit time releases; older releases lack the "t64".
const std::vector<std::string> kShellLibs = {
    "libnss3",       "libnspr4",       "libatk1.0-0t64", "libatk-bridge2.0-0t64", "libcups2t64",
    "libdrm2",       "libxkbcommon0",  "libxcomposite1", "libxdamage1",           "libxfixes3",
    "libxrandr2",    "libgbm1",        "libpango-1.0-0", "libcairo2",             "libasound2t64",
    "libdbus-1-3",   "libexpat1",      "libx11-6",       "libxcb1",               "libxext6",
    "fonts-dejavu-core", "fonts-liberation", "ca-certificates"};

// 1 << 30 is 1,073,741,824 bytes; unzipTo passes it on for one entry at a time.
constexpr int64_t kMaxEntry = 1ll << 30;  // the shell itself is a few hundred MiB

// All names go into one apt-get run, and a name apt does not know fails that whole run. installCfT
// therefore asks aptCandidate about each library first.
base::Error aptInstall(agent::Writer& log, const std::vector<std::string>& packages) {
  std::vector<std::string> args = kInstall;
  args.insert(args.end(), packages.begin(), packages.end());
  auto r = agent::AptGet(log, args);
  return r.err;
}

// The entry's name as a path below the target folder: "." steps dropped,
// ".." steps taken back; "" when it would climb out (or names the folder
// itself). A leading "/" counts as the folder's root.
std::string confinedName(const std::string& raw) {
  // For "a/./b/../c" the list grows to a, b, loses b again and ends as "a/c". For "a/../../x" the
  // second ".." finds the list empty, so the answer is "". "/etc/x" becomes "etc/x" and lands
  // below the target.
  std::vector<std::string> parts;
  for (const auto& p : base::Split(raw, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (parts.empty()) return "";
      parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  return base::Join(parts, "/");
}

// The dynamic loader's view of what the shell lacks, taken as nobody: the
// shell is downloaded code, and ldd may run parts of it.
base::Result<std::string> lddAsNobody(const std::string& program) {
  base::ProcessOptions o;
  o.inheritEnv = false;
  o.extraEnv = {"PATH=/usr/bin:/bin", "LANG=C"};
  o.uid = 65534;
  o.gid = 65534;
  o.workDir = "/";
  o.mergeStderr = false;
  o.timeout = std::chrono::seconds(60);
  o.maxOutput = 1 << 20;
  const base::ProcessResult r = base::RunProcess("ldd", {program}, o);
  if (!r.started) return base::Error("ldd: " + r.failure);
  return r.output;
}

}  // namespace

CfTSource cftSource() {
  CfTSource s;
  s.listURL = paths::Outside("PANEL_TEST_CFT_URL", "https://googlechromelabs.github.io") +
              "/chrome-for-testing/last-known-good-versions-with-downloads.json";
  // The closing slash ends the host name. Without it the prefix test in cftDownload would also
  // accept a host whose name merely begins the same way.
  s.storagePrefix = paths::Outside("PANEL_TEST_CFT_STORAGE", "https://storage.googleapis.com/");
  // installCfT compares digests as plain text, so blanks around a pinned value and upper-case
  // digits are evened out here.
  s.sha256 = base::ToLower(base::TrimSpace(paths::Env("PANEL_SHOT_SHA256")));
  s.dir = kHeadlessDir;
  return s;
}

// As a default argument of shotSetup this is evaluated at each call that names no places, so
// cftSource is asked when the job runs and not at start-up.
ShotSetupPlaces shotSetupPlaces() { return {rendererPaths(), kOSRelease, cftSource()}; }

bool aptCandidate(const std::string& package) {
  base::ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  o.maxOutput = 1 << 20;
  const base::ProcessResult r = base::RunProcess("apt-cache", {"policy", package}, o);
  // Both searches are needed: a name unknown to apt prints no candidate line at all, while a known
  // name without an installable version prints "(none)".
  return r.failure.empty() && r.output.find("Candidate:") != std::string::npos &&
         r.output.find("Candidate: (none)") == std::string::npos;
}

base::Error shotSetup(agent::Writer& log, const ShotSetupPlaces& at) {
  if (!shotRenderer(at.renderers).empty()) {
    log.write("Vorschau-Werkzeug ist schon installiert.\n");
    return {};
  }
  (void)agent::AptGet(log, {"update", "-q"});
  // The package lists are refreshed before this point because aptCandidate answers from the local
  // lists. A failed refresh is not fatal; the lists already there are used.
  const OSID os = osID(at.osRelease);
  if (aptCandidate("chromium-headless-shell")) return aptInstall(log, {"chromium-headless-shell", "fonts-dejavu-core"});
  // Only an os-release ID of "debian" takes this package. Elsewhere a candidate of the same name
  // is passed over and the download follows.
  if (os.ID == "debian" && aptCandidate("chromium")) return aptInstall(log, {"chromium", "fonts-dejavu-core"});
  return installCfT(log, at.cft);
}

// The version is filled in before the address is judged, so it can be set while url is empty.
// Callers must test url, not version.
CfTDownload cftDownload(const CfTList& list, const std::string& prefix) {
  CfTDownload d;
  auto stable = list.Channels.find("Stable");
  if (stable == list.Channels.end()) return d;
  d.version = stable->second.Version;
  auto shells = stable->second.Downloads.find("chrome-headless-shell");
  if (shells != stable->second.Downloads.end()) {
    for (const auto& e : shells->second) {
      if (e.Platform == "linux64") d.url = e.URL;
    }
  }
  // rfind with position 0 compares only at the start of the address, which makes it a "begins
  // with" test.
  if (d.url.rfind(prefix, 0) != 0) d.url.clear();
  return d;
}

base::Error installCfT(agent::Writer& log, const CfTSource& src) {
  std::vector<std::string> libs;
  for (const auto& name : kShellLibs) {
    if (aptCandidate(name)) {
      libs.push_back(name);
    } else if (name.size() > 3 && name.compare(name.size() - 3, 3, "t64") == 0) {
      // "libasound2t64" loses its last three characters and is asked for again as "libasound2". A
      // library with no candidate under either name is left out; the ldd check at the end reports
      // it if the shell lacks it.
      const std::string older = name.substr(0, name.size() - 3);
      if (aptCandidate(older)) libs.push_back(older);
    }
  }
  log.write("Installiere Bibliotheken für den Headless-Browser …\n");
  if (base::Error e = aptInstall(log, libs)) return e;

  log.write("Suche aktuelle Version von Chrome for Testing …\n");
  CfTList list;
  if (base::Error e = getJSON(src.listURL, list)) return base::Error("Versionsliste nicht abrufbar: " + e.text());
  const CfTDownload dl = cftDownload(list, src.storagePrefix);
  // An empty address also covers a list without a Stable channel and an address outside the
  // storage prefix.
  if (dl.url.empty()) return base::Error("kein Download für linux64 gefunden");
  // The list names no digest and "current stable" changes every few weeks,
  // so the archive is trusted for where it comes from: HTTPS with the
  // certificate checked, from the storage host's prefix only. An
  // administrator who pinned a digest gets only that archive.

  log.write("Lade Chrome Headless Shell " + dl.version + " …\n");
  std::string archive = paths::TempDir() + "/cft-XXXXXX.zip";
  // The 4 is the length of ".zip", which mkstemps leaves alone while it replaces the six X in
  // place. From here on archive holds the real name, and the file exists, so nobody else can claim
  // it.
  const int fd = ::mkstemps(archive.data(), 4);
  if (fd < 0) return base::ErrnoError("mkstemp", archive, errno);
  ::close(fd);
  // Declared only once the file exists, this removes it on every later return, whether the
  // installation succeeds or not.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } removeArchive{archive};

  if (base::Error e = downloadBig(dl.url, archive)) return base::Error("Download fehlgeschlagen: " + e.text());
  // The digest is compared before unpacking, so nothing from a mismatched archive reaches the disk
  // as a file of its own.
  if (!src.sha256.empty()) {
    auto digest = sha256File(archive);
    if (digest.err) return digest.err;
    if (digest.value != src.sha256) return base::Error("Prüfsumme des Downloads stimmt nicht");
  }

  // The new copy grows beside the target, under the same parent, so that a rename can put it in
  // place. Leftovers of an interrupted run are cleared first, or old and new files would mix.
  const std::string fresh = src.dir + ".neu";
  base::RemoveAll(fresh);
  if (base::Error e = unzipTo(archive, fresh)) {
    base::RemoveAll(fresh);
    return e;
  }
  // rename cannot replace a folder that still has entries, so the old installation has to go
  // first, and only after the new one is completely unpacked.
  base::RemoveAll(src.dir);
  if (::rename(fresh.c_str(), src.dir.c_str()) != 0) return base::ErrnoError("rename", fresh, errno);

  // The folder inside the archive is part of this path. rendererPaths spells out the same one
  // below kHeadlessDir; change both together, or the installed shell is not found.
  const std::string shell = src.dir + "/chrome-headless-shell-linux64/chrome-headless-shell";
  auto ldd = lddAsNobody(shell);
  if (ldd.err) return ldd.err;
  const std::vector<std::string> missing = missingLibs(ldd.value);
  if (missing.empty()) {
    log.write("Fertig: " + shell + "\n");
    return {};
  }
  return base::Error("es fehlen Bibliotheken: " + base::Join(missing, ", "));
}

base::Error downloadBig(const std::string& url, const std::string& path) {
  return httpGet(url, path, DownloadLimits{std::chrono::minutes(15), 600u << 20});
}

// Entries are written as they are read, so an error part-way leaves a partial tree in dir. The
// caller has to remove it, as installCfT does.
base::Error unzipTo(const std::string& archivePath, const std::string& dir) {
  struct archive* a = archive_read_new();
  struct Free {
    struct archive* a;
    ~Free() { archive_read_free(a); }
  } freeArchive{a};
  archive_read_support_format_zip(a);
  auto why = [&] {
    const char* w = archive_error_string(a);
    return std::string(w ? w : "Lesefehler im Archiv");
  };
  if (archive_read_open_filename(a, archivePath.c_str(), 65536) != ARCHIVE_OK) {
    return base::Error("Archiv beschädigt: " + why());
  }
  const std::string root = base::CleanPath(dir);
  if (base::Error e = base::MkdirAll(root, 0755)) return e;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    // ARCHIVE_WARN still delivers a usable entry, so only graver results stop the unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Error("Archiv beschädigt: " + why());
    const char* raw = archive_entry_pathname(entry);
    const std::string name = confinedName(raw ? raw : "");
    if (name.empty()) return base::Error("ungültiger Pfad im Archiv");
    const std::string path = root + "/" + name;
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (base::Error e = base::MkdirAll(path, 0755)) return e;
    } else if (type == AE_IFLNK || archive_entry_hardlink(entry)) {
      continue;
    } else {
      // Only the question "executable or not" is taken from the archive: 0750 becomes 0755 and
      // 0600 becomes 0644. Set-user-ID bits are dropped, and other users such as nobody can read
      // and run the result.
      const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
      if (base::Error e = writeArchiveFile(a, path, mode, kMaxEntry)) return e;
    }
  }
}

// A line "libnss3.so => not found" yields "libnss3.so". Without an arrow, find returns npos and
// substr keeps the whole line, trimmed.
std::vector<std::string> missingLibs(const std::string& lddOutput) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(lddOutput, "\n")) {
    if (line.find("not found") == std::string::npos) continue;
    const size_t arrow = line.find("=>");
    out.emplace_back(base::TrimSpace(std::string_view(line).substr(0, arrow)));
  }
  return out;
}

// The action only starts the job and answers with it, since the download alone may take up to 15
// minutes. Its parameters are ignored.
void registerShotSetupAction() {
  agent::Register("shot.setup", [](const base::json::Raw&) {
    return agent::JobReply(agent::StartJob("shot.setup", "Vorschau-Werkzeug installieren", [](agent::Writer& log) {
      if (base::Error e = shotSetup(log)) return base::Result<base::json::Raw>(e);
      return agent::NoResult();
    }));
  });
}

}  // namespace hostagent
