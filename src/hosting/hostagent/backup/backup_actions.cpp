/*
 * Decodes the JSON request of each backup action, checks what it names and hands the work to the
 * backup functions. Creating and restoring run as jobs: the reply carries the job id, and later
 * failures show up in the job. The other actions do their work within the call. A download copies
 * the archive, or one part of it, into a spool file and replies with that file's token, not with
 * the content.
 */
#include "hosting/hostagent/backup/backup_actions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "base/files.h"
#include "base/text.h"
#include "hosting/hostagent/backup/archive_part.h"
#include "hosting/hostagent/backup/backup_create.h"
#include "hosting/hostagent/backup/backup_list.h"
#include "hosting/hostagent/backup/backup_paths.h"
#include "hosting/hostagent/backup/backup_restore.h"
#include "hosting/hostagent/backup/sftp_target.h"
#include "hosting/hostagent/files/spools.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"
#include "re2/re2.h"

namespace hostagent {
namespace {

namespace json = base::json;

// The dbs field is optional so that a request without a list stays distinct from one with an empty
// list; the manifest records the difference. The flag no_files is negative, so its default of
// false means the site folder is backed up.
struct CreateRequest {
  std::string domain;
  std::optional<std::vector<std::string>> dbs;
  bool logs = false;
  int keep = 0;
  Retention archive;  // its keep is not read: the top-level one counts
  BackupTarget target;
  std::string kind;
  bool no_files = false;
  static constexpr auto jsonFields() {
    using R = CreateRequest;
    return std::tuple{json::field("domain", &R::domain), json::field("dbs", &R::dbs),
                      json::field("logs", &R::logs),     json::field("keep", &R::keep),
                      json::field("archive", &R::archive), json::field("target", &R::target),
                      json::field("kind", &R::kind),     json::field("no_files", &R::no_files)};
  }
};

// Shared by three actions, which read different fields: remove takes domain and file, restore adds
// files and dbs, and download adds part.
struct ArchiveRequest {
  std::string domain;
  std::string file;
  std::string part;
  bool files = false;
  bool dbs = false;
  static constexpr auto jsonFields() {
    using R = ArchiveRequest;
    return std::tuple{json::field("domain", &R::domain), json::field("file", &R::file), json::field("part", &R::part),
                      json::field("files", &R::files), json::field("dbs", &R::dbs)};
  }
};

// Domain and target are checked before the job starts, so a bad request fails in the reply itself
// and leaves no failed job behind.
base::Result<json::Raw> create(const json::Raw& params) {
  CreateRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (!ValidDomain(req.domain)) return base::Error("ungültige Domain");
  if (base::Error e = req.target.validate()) return e;
  BackupOptions options;
  // The order is keep, days, weeks, months. The first value comes from the request's top level,
  // the other three from its archive object.
  options.retention = {req.keep, req.archive.days, req.archive.weeks, req.archive.months};
  options.target = req.target;
  // Anything but "automatisch", an empty kind included, is recorded as "manuell", so the manifest
  // holds one of these two words.
  options.kind = req.kind == "automatisch" ? "automatisch" : "manuell";
  // The request and the options are captured by copy, because they are locals of this call and the
  // job may still run after it has returned.
  const std::string id = agent::StartJob("backup.create", "Sicherung von " + req.domain,
                                         [req, options](agent::Writer& log) -> base::Result<json::Raw> {
                                           auto made = backupCreate(&log, req.domain, !req.no_files, req.dbs,
                                                                    req.logs, options);
                                           // After a failed copy to the target both the manifest
                                           // and an error are set. The error wins here, so the job
                                           // fails although the local archive exists.
                                           if (made.err) return made.err;
                                           return json::ToRaw(made.value);
                                         });
  return agent::JobReply(id);
}

// An invalid domain is passed over and gets no key in the reply, while a valid one without backups
// gets an empty list. One bad name therefore does not cost the caller the other sites.
base::Result<json::Raw> list(const json::Raw& params) {
  struct Request {
    std::vector<std::string> domains;
    static constexpr auto jsonFields() { return std::tuple{json::field("domains", &Request::domains)}; }
  } req;
  if (base::Error e = agent::Decode(params, req)) return e;
  std::map<std::string, std::vector<BackupMeta>> out;
  for (const auto& name : req.domains) {
    if (ValidDomain(name)) out[name] = backupList(name);
  }
  return agent::Reply(out);
}

// The archive of the request, when domain and name are those of an archive.
bool namesArchive(const ArchiveRequest& req) { return ValidDomain(req.domain) && isArchiveName(req.domain, req.file); }

// The archive goes first and decides the result. The side file is removed afterwards with its
// result ignored, since an archive may well have none.
base::Result<json::Raw> remove(const json::Raw& params) {
  ArchiveRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (!namesArchive(req)) return base::Error("ungültige Sicherung");
  const std::string path = paths::Join(backupDir(req.domain), req.file);
  if (::unlink(path.c_str()) != 0) return base::Error("Sicherung nicht gefunden");
  (void)::unlink(sideFilePath(path).c_str());
  return agent::Reply(json::Object().set("ok", true));
}

// Only the domain is checked here. The file name is checked by backupRestore inside the job, so a
// wrong name fails the job and not the request.
base::Result<json::Raw> restore(const json::Raw& params) {
  ArchiveRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (!ValidDomain(req.domain)) return base::Error("ungültige Domain");
  if (!req.files && !req.dbs) return base::Error("bitte Dateien und/oder Datenbanken wählen");
  const std::string id = agent::StartJob("backup.restore", "Wiederherstellung " + req.domain,
                                         [req](agent::Writer& log) -> base::Result<json::Raw> {
                                           if (base::Error e = backupRestore(&log, req.domain, req.file, req.files,
                                                                             req.dbs)) {
                                             return e;
                                           }
                                           return json::Raw();
                                         });
  return agent::JobReply(id);
}

// An empty part stands for the whole archive. A database name has 2 to 48 characters, one letter
// and then 1 to 47 more, as in backupDBName: "db:ab" passes, "db:a" does not.
bool validPart(const std::string& part) {
  static const RE2 dbPart("db:[a-z][a-z0-9_]{1,47}");
  return part.empty() || part == "files" || RE2::FullMatch(part, dbPart);
}

// Copies from the current offset of in up to its end. An empty input is a success that writes
// nothing.
base::Error copyAll(int in, int out) {
  char buf[256 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("read", "", errno);
    if (n == 0) return {};
    // A write may take less than it was given. If 262144 bytes were read and 100000 written, the
    // next round starts at buf + 100000 with 162144 left.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::ErrnoError("write", "", errno);
      done += w;
    }
  }
}

// Closes its descriptor at the end of the scope; -1 means there is none. Do not copy it: both
// copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Result<json::Raw> download(const json::Raw& params) {
  ArchiveRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (!namesArchive(req)) return base::Error("ungültige Sicherung");
  // Opened before the spool is touched, so a missing archive leaves no file there. O_NOFOLLOW
  // refuses a link in the archive's place.
  Fd archive{::open(paths::Join(backupDir(req.domain), req.file).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (archive.fd < 0) return base::Error("Sicherung nicht gefunden");
  if (!validPart(req.part)) return base::Error("ungültiger Teil");
  auto spool = openSpool("downloads", true);
  if (spool.err) return spool.err;
  const std::string token = spoolToken();
  // Created relative to the spool folder's descriptor. O_EXCL makes a token that is already taken
  // an error instead of overwriting another download.
  Fd out{::openat(spool.value.fd(), token.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return base::ErrnoError("open", paths::Join(fmDir("downloads"), token), errno);
  base::Error err = req.part.empty() ? copyAll(archive.fd, out.fd) : extractPart(archive.fd, out.fd, req.part);
  // A partly written file is unlinked here, since the caller gets no token with which to fetch or
  // clear it.
  if (err) {
    ::unlinkat(spool.value.fd(), token.c_str(), 0);
    return err;
  }
  panelOwn(out.fd);
  return agent::Reply(json::Object().set("file", token));
}

base::Result<json::Raw> key(const json::Raw&) {
  auto line = ensureSSHKey();
  if (line.err) return line.err;
  return agent::Reply(json::Object().set("public_key", line.value));
}

// The params are the target itself, not an object around it. An empty type means local backups
// only and is answered before validation, without a connection.
base::Result<json::Raw> test(const json::Raw& params) {
  BackupTarget t;
  if (base::Error e = agent::Decode(params, t)) return e;
  if (t.type.empty()) return agent::Reply(json::Object().set("result", "Nur lokale Sicherung – nichts zu testen."));
  if (base::Error e = t.validate()) return e;
  if (auto k = ensureSSHKey(); k.err) return k.err;
  auto out = sftpBatch("pwd\n", t);
  if (out.err) return out.err;
  // Trimmed before the search for the last line break, or the trailing one would yield an empty
  // last line. Output "a\nb\n" becomes "a\nb", and "b" is reported.
  const std::string_view trimmed = base::TrimSpace(out.value);
  const size_t nl = trimmed.rfind('\n');
  const std::string_view lastLine = nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1);
  return agent::Reply(json::Object().set("result", "Verbindung erfolgreich. " + std::string(lastLine)));
}

// Sizes of the regular files below the folder fd; links are not followed,
// unreadable parts are passed over. Closes fd.
int64_t regularBytes(int fd) {
  // On success the stream owns fd and closedir closes it; on failure fd is still ours and has to
  // be closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return 0;
  }
  int64_t sum = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      // Adds the file's length, not the disk blocks it takes; a file with two hard links below the
      // folder counts twice.
      sum += st.st_size;
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW is needed although the entry was just seen as a folder, as it may have been
      // swapped for a link since. The recursive call closes sub; each level keeps its own folder
      // open meanwhile.
      const int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) sum += regularBytes(sub);
    }
  }
  ::closedir(dir);
  return sum;
}

base::Result<json::Raw> usage(const json::Raw&) {
  const std::string root = backupRoot();
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A backup folder that cannot be opened, for instance before the first backup, counts as 0 bytes
  // and is no error.
  const int64_t bytes = fd >= 0 ? regularBytes(fd) : 0;
  return agent::Reply(json::Object().set("bytes", bytes).set("dir", root));
}

}  // namespace

// The strings are what callers send, so renaming a handler is free but renaming an action is not.
// The handler for backup.delete is called remove because delete is a C++ keyword.
void registerBackupActions() {
  agent::Register("backup.create", create);
  agent::Register("backup.list", list);
  agent::Register("backup.delete", remove);
  agent::Register("backup.restore", restore);
  agent::Register("backup.download", download);
  agent::Register("backup.key", key);
  agent::Register("backup.test", test);
  agent::Register("backup.usage", usage);
}

}  // namespace hostagent
