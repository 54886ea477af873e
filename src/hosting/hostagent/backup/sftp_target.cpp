/*
 * Copies a finished archive to an SFTP server and prunes the older copies there. Each remote step
 * is a text script fed to OpenSSH's sftp by sftpBatch: uploadRemote sends one to make the folders
 * and upload, one to list and, if needed, one to delete. Settings go into these scripts unquoted,
 * so validate has to accept a target before it is used. The key pair from ensureSSHKey must exist
 * as well, since sshArgs only names its path.
 */
#include "hosting/hostagent/backup/sftp_target.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/runner.h"
#include "base/files.h"
#include "base/text.h"
#include "hosting/hostagent/backup/backup_paths.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// Applies to each batch separately, the upload included. The time-out message in sftpBatch spells
// out the two hours and has to change with it.
constexpr std::chrono::hours kBatchLimit{2};

std::string remoteFolder(const std::string& domain, const BackupTarget& t) {
  return t.path.empty() ? domain : t.path + "/" + domain;
}

// "-mkdir" for each level from the top down; existing folders do no harm.
std::string mkdirLines(const std::string& folder) {
  // An absolute folder starts from "/", a relative one from the login folder: "/srv/web" gives
  // "-mkdir /srv" and "-mkdir /srv/web", "a/b" gives "-mkdir a" and "-mkdir a/b".
  std::string out, level = folder.rfind('/', 0) == 0 ? "/" : "";
  for (const auto& part : base::Split(folder, "/")) {
    if (part.empty()) continue;
    level += (level.empty() || level == "/") ? part : "/" + part;
    out += "-mkdir " + level + "\n";
  }
  return out;
}

std::string hostName() {
  char buf[256] = {};
  // One byte less than the buffer, which starts out zeroed, so even a name cut short ends in a
  // NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

}  // namespace

base::Error BackupTarget::validate() {
  // Local storage only: the other fields are neither checked nor normalised.
  if (type.empty()) return {};
  if (type != "sftp") return base::Error("unbekanntes Backup-Ziel");
  if (port == 0) port = 22;
  std::string_view p = base::TrimSpace(path);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  path = std::string(p);
  // These sets leave out blanks, quotes and line breaks, any of which would split or alter a line
  // of the batch script.
  static const RE2 hostRe(R"(^[A-Za-z0-9.-]{1,253}$)"), userRe(R"(^[A-Za-z0-9._-]{1,64}$)"),
      pathRe(R"(^[A-Za-z0-9._/-]{0,200}$)");
  if (!RE2::FullMatch(host, hostRe) || !RE2::FullMatch(user, userRe) || !RE2::FullMatch(path, pathRe) ||
      path.find("..") != std::string::npos || port < 1 || port > 65535) {
    return base::Error("SFTP-Ziel unvollständig oder ungültig (Server, Port, Benutzer, Ordner)");
  }
  return {};
}

std::string sshKeyPath() { return paths::Join(backupRoot(), ".ssh/id_ed25519"); }
std::string knownHostsPath() { return paths::Join(backupRoot(), ".ssh/known_hosts"); }

base::Result<std::string> ensureSSHKey() {
  const std::string key = sshKeyPath();
  // The private key's presence alone decides whether a pair is made. Test mode therefore writes it
  // last, when the public half has already been attempted.
  if (!base::FileExists(key)) {
    const std::string dir = base::Dir(key);
    if (base::Error e = base::MkdirAll(dir, 0700)) return e;
    if (paths::DryRun()) {
      // Placeholders only: test mode never makes a real key.
      (void)base::WriteFileAtomic(key + ".pub", key + ".pub.tmp", "ssh-ed25519 TESTMODUS-KEIN-SCHLUESSEL kovra-backup\n",
                                  0644);
      (void)base::WriteFileAtomic(key, key + ".tmp", "Testmodus: kein privater Schlüssel\n", 0600);
    } else {
      agent::RunSpec spec;
      spec.program = "ssh-keygen";
      spec.args = {"-q", "-t", "ed25519", "-N", "", "-C", "kovra-backup@" + hostName(), "-f", key};
      auto r = agent::RunWith(spec);
      if (r.err) return base::Error("SSH-Schlüssel konnte nicht erzeugt werden: " + r.value);
    }
  }
  auto pub = base::ReadFile(key + ".pub");
  if (pub.err) return pub.err;
  return std::string(base::TrimSpace(pub.value));
}

std::vector<std::string> sshArgs(const BackupTarget& t) {
  // BatchMode makes ssh fail where it would otherwise wait for someone to answer a prompt.
  // ConnectTimeout covers only the connecting; a transfer that stalls later is ended by the limit
  // in sftpBatch.
  return {"-i", sshKeyPath(), "-P", std::to_string(t.port), "-o", "BatchMode=yes", "-o",
          "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + knownHostsPath(), "-o",
          "ConnectTimeout=20"};
}

std::string lastLines(std::string_view text, size_t n) {
  std::vector<std::string> lines = base::Split(text, "\n");
  // With n = 3, "a\nb\nc\nd" becomes "b / c / d"; a text of n lines or fewer is kept whole.
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
  return base::Join(lines, " / ");
}

base::Result<std::string> sftpBatch(const std::string& script, const BackupTarget& t) {
  // Test mode reports success with empty output, so uploadRemote then sees an empty listing and
  // deletes nothing.
  if (paths::DryRun()) return std::string();
  agent::RunSpec spec;
  spec.program = "sftp";
  spec.args = sshArgs(t);
  // "-b -" makes sftp read its commands from standard input, which spec.input supplies. Like the
  // other options it has to come before the destination.
  for (const char* a : {"-b", "-"}) spec.args.emplace_back(a);
  spec.args.push_back(t.user + "@" + t.host);
  spec.input = &script;
  spec.timeout = kBatchLimit;
  bool timedOut = false;
  spec.timedOut = &timedOut;
  auto r = agent::RunWith(spec);
  if (!r.err) return r.value;
  std::string why = lastLines(r.value, 3);
  if (timedOut) why = "nach zwei Stunden abgebrochen / " + why;
  return {r.value, base::Error("SFTP: " + why)};
}

base::Error uploadRemote(agent::Writer* log, const std::string& domain, const std::string& archivePath,
                         const BackupTarget& t, const Retention& local) {
  const std::string folder = remoteFolder(domain, t);
  if (log) log->write(fmt::format("Kopiere auf {}@{}:{} …\n", t.user, t.host, folder));
  const std::string name = base::Base(archivePath);
  // Without "-" in front a failing put makes sftp end with an error: a cut
  // or stalled upload is a failed copy, never a silent one.
  auto up = sftpBatch(mkdirLines(folder) + "put " + archivePath + " " + folder + "/" + name + "\n", t);
  // Returning here leaves the older copies in place when the new one did not arrive.
  if (up.err) return up.err;

  auto listing = sftpBatch("ls -1 " + folder + "\n", t);
  // The copy has already arrived by now, so a failed listing only skips the pruning and is no
  // error.
  if (listing.err) return {};
  std::vector<std::string> names;
  for (const auto& line : base::Split(listing.value, "\n")) {
    std::string n(base::TrimSpace(line));
    // sftp may list entries with their folder in front; only the last part is compared and later
    // put behind folder again.
    if (const size_t slash = n.rfind('/'); slash != std::string::npos) n = n.substr(slash + 1);
    if (isArchiveName(domain, n) && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  // Select expects the newest first. Descending names give that order as long as they differ only
  // in the fixed-width time at their end.
  std::sort(names.begin(), names.end(), std::greater<>());
  std::vector<base::Time> times;
  for (const auto& n : names) times.push_back(nameTime(n));
  // A target with its own keep uses that count alone: keep 3 leaves the three newest, whatever
  // days, weeks or months the local rule has.
  const Retention rule = t.keep >= 1 ? Retention{t.keep, 0, 0, 0} : local;
  const std::set<size_t> kept = rule.Select(times);
  std::string script;
  size_t count = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (kept.count(i)) continue;
    // The leading "-" lets sftp go on to the next file when one cannot be removed.
    script += "-rm " + folder + "/" + names[i] + "\n";
    ++count;
  }
  if (count > 0) {
    (void)sftpBatch(script, t);
    if (log) log->write(fmt::format("{} alte Kopie(n) auf dem Ziel gelöscht.\n", count));
  }
  return {};
}

}  // namespace hostagent
