/*
 * Writes a site's archive under a ".part" name, which isArchiveName refuses, and renames it once
 * it is complete. The site's files go in first, then the dumps, and the manifest last, because a
 * restore takes it as the sign of a complete archive. Tar data runs through the gzip writer into
 * the part file. After the rename come the copy to the target, the side file, which records that
 * copy's result, and the pruning. A failure before the rename removes the part file; a failed copy
 * leaves the local archive in place.
 */
#include "hosting/hostagent/backup/backup_create.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <re2/re2.h>
#include <thread>

#include "base/nofollow.h"
#include "agent/runner.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/times.h"
#include "base/version_line.h"
#include "hosting/hostagent/backup/backup_list.h"
#include "hosting/hostagent/backup/backup_paths.h"
#include "hosting/hostagent/backup/parallel_gzip.h"
#include "hosting/hostagent/backup/tar_writer.h"
#include "hosting/hostagent/db/sql.h"
#include "hosting/hostagent/files/fm_site.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// Opens the folder anew through ".", because closedir closes the descriptor it was given and the
// caller still needs dirFd. Sorting makes the archive's order independent of the file system's.
base::Result<std::vector<std::string>> topLevel(int dirFd, const std::string& path) {
  const int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!d) {
    // Saved first, as the close below may change errno.
    const int err = errno;
    if (copy >= 0) ::close(copy);
    return base::ErrnoError("open", path, err);
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The part file and everything written into it.
struct PartFile {
  // Stays empty until this backup has created the file, so the destructor cannot unlink a part
  // file that belongs to another backup.
  std::string path;
  int fd = -1;
  bool keep = false;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// The dump takes a detour over a file because a tar header states the size before the content. The
// backup folder thus needs room for one uncompressed dump at a time.
base::Error addDump(tarWriter& tar, agent::Writer* log, const std::string& dir, const std::string& db) {
  if (log) log->write(fmt::format("Sichere Datenbank {} …\n", db));
  // Two backups of one site may dump the same database at once: each into
  // a file of its own, never into the one the other is reading.
  const std::string dump = dir + "/.dump-" + db + "-" + base::nofollow::RandomSuffix() + ".sql";
  // Declared before the dump starts, so a failed or partial dump is removed too. Locals are
  // destroyed in reverse order, so fd is closed before the file is unlinked.
  struct Remove {
    const std::string& p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{dump};
  if (base::Error e = dumpTo(db, dump)) return e;
  fm::Fd fd(::open(dump.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return base::ErrnoError("open", dump, errno);
  return tar.addFile("db/" + db + ".sql", fakeInfo(st.st_size), fd.get());
}

}  // namespace

bool backupEntry(const std::string& name, bool logs) {
  if (name == "tmp") return false;
  if (name == "logs" && !logs) return false;
  // Matters only at the start of a name, while the next check finds its text anywhere:
  // "x.restore-1" is backed up, "alt-vor-wiederherstellung" is not.
  if (name.rfind(".restore-", 0) == 0) return false;
  return name.find("vor-wiederherstellung") == std::string::npos;
}

// 2 to 48 characters: "a1" passes, "a" does not. Starting with a letter keeps a name from reading
// as an option of the dump program, and without slashes it can stand in a file name.
bool backupDBName(const std::string& name) {
  static const RE2 pattern(R"(^[a-z][a-z0-9_]{1,47}$)");
  return RE2::FullMatch(name, pattern);
}

// An existing file is emptied first. After a failure the file stays, so the caller has to remove
// it, as addDump does.
base::Error dumpTo(const std::string& database, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  fm::Fd file(fd);
  // Test mode writes a single SQL comment, so the rest of the backup runs without a database
  // server.
  if (paths::DryRun()) {
    const std::string line = "-- Testmodus: Dump von " + database + "\n";
    if (!fm::writeAll(fd, line.data(), line.size())) return base::ErrnoError("write", path, errno);
    return {};
  }
  base::ProcessOptions opts;
  opts.stdoutFd = fd;
  // Kept apart so that warnings do not end up inside the SQL; the error text below is taken from
  // there.
  opts.mergeStderr = false;
  opts.timeout = agent::kNoTimeLimit;
  const base::ProcessResult r =
      base::RunProcess(sqlDumpProgram(), {"--single-transaction", "--quick", "--routines", "--triggers", "--events",
                                          "--default-character-set=utf8mb4", database},
                       opts);
  if (!r.failure.empty()) {
    std::string why(base::TrimSpace(r.errors));
    if (why.empty()) why = r.failure;
    return base::Error("Dump von " + database + ": " + why);
  }
  return {};
}

base::Result<BackupMeta> backupCreate(agent::Writer* log, const std::string& domain, bool files,
                                      const std::optional<std::vector<std::string>>& dbs, bool logs,
                                      const BackupOptions& options) {
  base::Time start = base::Time::Now();
  const std::string site = siteFolder(domain);
  struct stat st;
  if (::stat((site + "/public").c_str(), &st) != 0) return base::Error("Ordner von " + domain + " nicht gefunden");

  const std::string dir = backupDir(domain);
  if (base::Error e = base::MkdirAll(dir, 0700)) return e;
  ::chmod(dir.c_str(), 0700);
  ::chmod(backupRoot().c_str(), 0700);

  std::string name = archiveName(domain, start);
  // Names resolve to one second, so a taken one is waited out: if …-120000 exists, the next try is
  // …-120001. The start time moves along, which keeps the name and the recorded time in step.
  for (int i = 0; i < 3 && base::FileExists(dir + "/" + name); ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    start = base::Time::Now();
    name = archiveName(domain, start);
  }
  const std::string archive = dir + "/" + name;

  PartFile part;
  part.fd = ::open((archive + ".part").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (part.fd < 0) return base::ErrnoError("open", archive + ".part", errno);
  part.path = archive + ".part";

  // No list and an empty list both dump nothing; only the manifest keeps them apart.
  const std::vector<std::string> requested = dbs.value_or(std::vector<std::string>{});
  if (!files && requested.empty()) return base::Error("nichts zu sichern – Dateien oder Datenbanken auswählen");

  ParallelGzip gz(part.fd, 1);
  tarWriter tar(gz, log);
  if (base::Error e = tar.open()) return e;

  if (files) {
    if (log) log->write(fmt::format("Sichere Dateien von {} (ganzer Ordner {}) …\n", domain, site));
    // Opened once; the entries below are reached through this descriptor, so they all come from
    // the same folder even if the path changes meanwhile.
    auto root = base::nofollow::OpenTrusted(site);
    if (root.err) return root.err;
    auto names = topLevel(root.value.fd(), site);
    if (names.err) return names.err;
    for (const auto& entry : names.value) {
      if (!backupEntry(entry, logs)) continue;
      // A restore never puts a link at a site's top level (it could make
      // the document root any folder at all), so none is stored there.
      struct stat st;
      if (::fstatat(root.value.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (log) log->write(fmt::format("Hinweis: {} ist eine Verknüpfung – nicht gesichert.\n", entry));
        tar.leftOut().add(entry, "Verknüpfung auf oberster Ebene");
        continue;
      }
      if (base::Error e = tar.addTree(root.value.fd(), entry, "files/" + entry)) return e;
    }
  }
  for (const auto& db : requested) {
    // Skipped without an error. The manifest still lists such a name, because it records the
    // databases as requested.
    if (!backupDBName(db)) continue;
    if (base::Error e = addDump(tar, log, dir, db)) return e;
  }

  BackupMeta meta;
  meta.file = name;
  meta.domain = domain;
  meta.created = start;
  meta.files = tar.count();
  meta.dbs = dbs;
  meta.logs = logs;
  meta.version = base::VersionLine();
  meta.kind = options.kind;
  meta.files_dir = files ? "*" : "";
  meta.left_out = tar.leftOut().named;
  meta.left_out_count = tar.leftOut().count;
  const std::string manifest = metaJSON(meta);
  // Has to stay the last member, since a restore checks the last name to tell a complete archive
  // from one cut short.
  if (base::Error e = tar.addFile("backup.json", fakeInfo(static_cast<int64_t>(manifest.size())), std::string_view(manifest))) return e;

  // The order matters: closing the tar writer may still send data through gz, which must be open
  // until then.
  if (base::Error e = tar.close()) return e;
  if (base::Error e = gz.close()) return e;
  const int fd = part.fd;
  // Taken out of part first, so its destructor does not close the number again. The result of
  // close counts, because a write error may surface only there; part.path is still set, so the
  // file is then removed.
  part.fd = -1;
  if (::close(fd) != 0) return base::ErrnoError("close", part.path, errno);
  // Never over an archive of the same name (after three taken seconds in a
  // row): that archive stays, this backup fails.
  if (::renameat2(AT_FDCWD, part.path.c_str(), AT_FDCWD, archive.c_str(), RENAME_NOREPLACE) != 0) {
    return base::ErrnoError("rename", part.path, errno);
  }
  part.keep = true;

  if (::stat(archive.c_str(), &st) == 0) meta.size = st.st_size;
  meta.seconds = std::chrono::duration_cast<std::chrono::seconds>(base::Time::Now().Sub(start)).count();
  if (log) log->write(fmt::format("Archiv {} ({} Einträge) erstellt.\n", name, meta.files));

  if (options.target.type == "sftp") {
    // A failed copy does not return here: the side file and the pruning must still follow for the
    // local archive.
    if (base::Error e = uploadRemote(log, domain, archive, options.target, options.retention)) {
      meta.remote = e.text();
      if (log) log->write(fmt::format("Kopie auf das Ziel fehlgeschlagen: {}\n", e.text()));
    } else {
      meta.remote = "ok";
    }
  }
  // Written before the pruning, which reads the creation times back from the side files, this one
  // included.
  writeMeta(archive, meta);
  pruneLocal(log, domain, options.retention);
  // The last line before the job's own, where a look at the job falls.
  if (log && meta.left_out_count > 0) log->write(leftOutLine(meta.left_out, meta.left_out_count) + "\n");
  if (!meta.remote.empty() && meta.remote != "ok") {
    // Value and error together: the caller learns of the failed copy and still gets the manifest
    // of the archive that exists.
    return {meta, base::Error("Sicherung lokal erstellt, aber Kopie auf das Ziel fehlgeschlagen: " + meta.remote)};
  }
  return meta;
}

}  // namespace hostagent
