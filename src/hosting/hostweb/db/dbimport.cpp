/*
 * Brings SQL dumps into a database, either uploaded in chunks or taken from a site's files. An
 * upload is a data file plus a JSON description under one id in the import directory: start
 * creates both, chunk appends at the offset the file has reached, finish checks the length and
 * hands the id to the agent, and cancel removes both. The agent imports as a job whose id is put
 * into the description; a watcher settles the description when the job ends, and resumeImports
 * takes up such descriptions again in a new process.
 */
#include "hosting/hostweb/db/dbimport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>

#include "agent/call.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "hosting/hostagent/files/spools.h"
#include "hosting/hostweb/certs/cert_jobs.h"
#include "hosting/hostweb/db/import_chunk.h"
#include "hosting/hostweb/files/file_routes.h"
#include "hosting/hostweb/h.h"
#include "paths/paths.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

constexpr size_t kChunkBodyLimit = 64 << 20;
// Free space to be left over after an upload, 536870912 bytes; the int64_t keeps the sum in
// roomForUpload in 64 bits.
constexpr int64_t kSpareSpace = int64_t{512} << 20;
constexpr const char* kNotFound = "Upload nicht gefunden – bitte neu starten";
constexpr const char* kBadName = "nur .sql, .sql.gz und .zip können importiert werden";

struct StartBody {
  std::string File;
  int64_t Size = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("file", &StartBody::File), json::field("size", &StartBody::Size)};
  }
};

struct FinishBody {
  bool Drop = false, Clean = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("drop", &FinishBody::Drop), json::field("clean", &FinishBody::Clean)};
  }
};

struct FileBody {
  std::string Domain, Path;
  bool Drop = false, Clean = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("domain", &FileBody::Domain), json::field("path", &FileBody::Path),
                      json::field("drop", &FileBody::Drop), json::field("clean", &FileBody::Clean)};
  }
};

// The id becomes a file name as it is, so it has to pass validToken first or come from tmpName.
std::string dataPath(const std::string& id) { return paths::Join(importDir(), id); }
std::string metaPath(const std::string& id) { return dataPath(id) + ".json"; }

// Takes both kinds of slashes, so C:\dumps\shop.sql gives shop.sql; a name without any is returned
// whole.
std::string lastComponent(const std::string& name) {
  const std::string n = base::ReplaceAll(name, "\\", "/");
  const size_t slash = n.rfind('/');
  return slash == std::string::npos ? n : n.substr(slash + 1);
}

// One chunk request per upload at a time: the position check and the
// append belong together, and a retry may arrive while the first attempt
// is still being written.
class UploadLocks {
 public:
  class Held {
   public:
    Held(UploadLocks& locks, std::string id) : locks_(locks), id_(std::move(id)) {
      std::unique_lock<std::mutex> l(locks_.mu_);
      // Only the same id waits; uploads with other ids pass at once, apart from the short hold of
      // mu_.
      locks_.cv_.wait(l, [&] { return !locks_.busy_.count(id_); });
      locks_.busy_.insert(id_);
    }
    ~Held() {
      {
        std::lock_guard<std::mutex> l(locks_.mu_);
        locks_.busy_.erase(id_);
      }
      // All waiters share one condition variable. Waking a single one could hit a request for
      // another id, which would go back to sleep while the right one is missed.
      locks_.cv_.notify_all();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    UploadLocks& locks_;
    std::string id_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> busy_;
};

UploadLocks& uploadLocks() {
  static UploadLocks* locks = new UploadLocks;
  return *locks;
}

base::Error writeMeta(const std::string& id, const ImportMeta& meta) {
  return base::WriteFileAtomic(metaPath(id), metaPath(id) + ".tmp", json::Marshal(meta), 0600);
}

// What the import's end leaves: the activity entry, and the record gone
// after success; after a failure an upload's data and description stay
// for another attempt (until the stale-entry cleanup), without the job.
void settleImport(web::Server& s, const std::string& id, const ImportMeta& meta, const agent::Job& done) {
  // The record first: whoever sees the entry sees the record settled.
  if (done.Status == "done" || !meta.Site.empty()) {
    ::unlink(metaPath(id).c_str());
  } else if (base::FileExists(metaPath(id))) {  // not cancelled meanwhile
    // An empty Job makes resumeImports pass over the record; DB and Size stay because loadMeta and
    // finish compare against them.
    ImportMeta kept = meta;
    kept.Job.clear();
    kept.User.clear();
    if (base::Error e = writeMeta(id, kept)) base::Logf("SQL-Import {}: {}", done.ID, e.text());
  }
  if (done.Status == "done") {
    s.LogAct(meta.User, "SQL-Import in " + meta.DB + " abgeschlossen");
  } else {
    s.LogAct(meta.User,
             "SQL-Import in " + meta.DB + " fehlgeschlagen: " + std::string(base::TrimRight(done.Error, "\n")));
  }
}

void watchImport(web::Server& s, const std::string& id, const ImportMeta& meta) {
  web::Server* server = &s;
  s.WatchJob(meta.Job, [server, id, meta](const agent::Job& done) { settleImport(*server, id, meta, done); });
}

struct Imports {
  web::Server* s;

  void start(web::Request& r, web::Response& w) const {
    auto db = h{s}.findDB(r.param("name"));
    if (!db) return web::Fail(w, 404, "Datenbank nicht gefunden");
    StartBody body;
    if (base::Error e = web::ReadJSON(r, body)) return web::Fail(w, 400, e.text());
    if (!validImportName(body.File)) return web::Fail(w, 400, kBadName);
    if (body.Size < 1 || body.Size > kImportMaxSize) return web::Fail(w, 400, "Datei ist größer als 5 GB");
    // Stale uploads go before the free space is measured, so their space counts for the new one.
    cleanupImports();
    struct statvfs fs;
    if (::statvfs(importDir().c_str(), &fs) == 0) {
      // Blocks times block size can exceed 64 bits, so the product is taken in 128 and then capped
      // at UINT64_MAX instead of wrapping to a small number.
      const unsigned __int128 available = static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize;
      const uint64_t capped = available > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(available);
      if (!roomForUpload(capped, body.Size)) {
        return web::Fail(w, 400, "nicht genug freier Speicherplatz auf dem Server für diese Datei");
      }
    }
    const std::string id = tmpName();
    const ImportMeta meta{db->Name, lastComponent(body.File), body.Size, "", "", ""};
    if (base::Error e = base::WriteFileAtomic(metaPath(id), metaPath(id) + ".tmp", json::Marshal(meta), 0600)) {
      return web::Fail(w, 500, e.text());
    }
    // The empty data file makes offset 0 the right one for the first chunk. O_EXCL refuses an id
    // that is already in use, and O_NOFOLLOW a symlink.
    const int fd = ::open(dataPath(id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // errno is read before the unlink, which could overwrite it.
      const base::Error e = base::ErrnoError("open", dataPath(id), errno);
      ::unlink(metaPath(id).c_str());
      return web::Fail(w, 500, e.text());
    }
    ::close(fd);
    web::WriteJSON(w, 200, json::Object().set("id", id).set("chunk", kImportChunk));
  }

  void chunk(web::Request& r, web::Response& w) const {
    const std::string id = r.param("id");
    ImportMeta meta;
    if (!loadMeta(id, r.param("name"), meta)) return web::Fail(w, 404, kNotFound);
    const std::string text = r.query("offset");
    int64_t offset = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), offset);
    // The whole text must be a number: an empty offset or "12x" gives 400. A negative one parses
    // but cannot match the file size and ends as 409.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return web::Fail(w, 400, "offset fehlt");
    }
    // Taken before the size is read and kept until return, so the size compared is still the end
    // of the file when the chunk is appended.
    UploadLocks::Held held(uploadLocks(), id);
    // No O_CREAT, so a chunk arriving after a cancel does not bring the data file back.
    const int fd = ::open(dataPath(id).c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return web::Fail(w, 404, "Upload nicht gefunden");
    // Declared after held, so the file is closed before the next request for this id gets its
    // turn.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return web::Fail(w, 404, "Upload nicht gefunden");
    // Example: the file has 8000000 bytes and a client repeats offset 0; it gets 409 with received
    // 8000000 and can go on from there.
    if (offset != st.st_size) {
      return web::WriteJSON(w, 409, json::Object().set("error", "Position stimmt nicht").set("received", st.st_size));
    }
    const ChunkReply reply =
        appendChunk(fd, offset, meta.Size, [&r](char* buf, size_t n) { return r.readBody(buf, n); });
    web::WriteJSON(w, reply.status, reply.body);
  }

  void finish(web::Request& r, web::Response& w) const {
    const std::string id = r.param("id");
    ImportMeta meta;
    if (!loadMeta(id, r.param("name"), meta)) return web::Fail(w, 404, kNotFound);
    FinishBody body;
    if (base::Error e = web::ReadJSON(r, body)) return web::Fail(w, 400, e.text());
    struct stat st;
    // lstat and S_ISREG rule out a symlink or anything else but a plain file. With 1000 bytes
    // announced and 999 received, the upload counts as incomplete.
    if (::lstat(dataPath(id).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != meta.Size) {
      return web::Fail(w, 400, "Upload ist unvollständig");
    }
    const json::Object params = json::Object()
                                    .set("name", meta.DB)
                                    .set("source", "upload")
                                    .set("tmp", id)
                                    .set("file", meta.File)
                                    .set("drop", body.Drop)
                                    .set("clean", body.Clean);
    JobReply job;
    if (base::Error e = agent::Call("db.import", params, job)) return web::Fail(w, 400, e.text());
    watch(r, job.Job, meta, id);
    web::WriteJSON(w, 202, job);
  }

  void cancel(web::Request& r, web::Response& w) const {
    const std::string id = r.param("id");
    ImportMeta meta;
    if (loadMeta(id, r.param("name"), meta)) {
      ::unlink(dataPath(id).c_str());
      ::unlink(metaPath(id).c_str());
    }
    web::WriteJSON(w, 200, json::Object().set("ok", true));
  }

  void fromFile(web::Request& r, web::Response& w) const {
    auto db = h{s}.findDB(r.param("name"));
    if (!db) return web::Fail(w, 404, "Datenbank nicht gefunden");
    FileBody body;
    if (base::Error e = web::ReadJSON(r, body)) return web::Fail(w, 400, e.text());
    if (!h{s}.find(body.Domain)) return web::Fail(w, 400, "Domain nicht gefunden");
    if (!validImportName(body.Path)) return web::Fail(w, 400, kBadName);
    const json::Object params = json::Object()
                                    .set("name", db->Name)
                                    .set("source", "file")
                                    .set("domain", body.Domain)
                                    .set("path", body.Path)
                                    .set("drop", body.Drop)
                                    .set("clean", body.Clean);
    JobReply job;
    if (base::Error e = agent::Call("db.import", params, job)) return web::Fail(w, 400, e.text());
    // There is no data file here; the new id only names the record. The domain set as Site makes
    // settleImport delete that record after a failure too.
    watch(r, job.Job, ImportMeta{db->Name, body.Path, 0, "", "", body.Domain}, tmpName());
    web::WriteJSON(w, 202, job);
  }

  // Records the running import and starts its watcher.
  void watch(const web::Request& r, const std::string& job, ImportMeta meta, const std::string& id) const {
    meta.Job = job;
    meta.User = web::CurrentUser(r);
    // Without the record only this process's watcher knows the job: the
    // import itself runs on in the agent either way.
    if (base::Error e = writeMeta(id, meta)) base::Logf("SQL-Import {}: {}", job, e.text());
    s->LogAct(meta.User, "SQL-Import in " + meta.DB + " gestartet (" + lastComponent(meta.File) + ")");
    watchImport(*s, id, meta);
  }
};

}  // namespace

std::string importDir() {
  const std::string dir = hostagent::fmDir("imports");
  (void)base::MkdirAll(dir, 0750);
  return dir;
}

void cleanupImports() {
  const std::string dir = importDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // The times are gathered first, because readdir has no fixed order and a description's age
  // depends on its data file.
  std::map<std::string, time_t> touched;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) touched[name] = st.st_mtime;
  }
  ::closedir(d);
  const time_t cutoff = ::time(nullptr) - 24 * 3600;
  for (const auto& [name, mtime] : touched) {
    time_t last = mtime;
    // A description is as old as its upload's last chunk: it was written
    // at the start and never again, while the data still grows.
    if (name.size() == 29 && name.ends_with(".json") && hostagent::validToken(name.substr(0, 24))) {
      // A name of 29 characters is a 24-character id plus .json. With a description from 30 hours
      // ago and a last chunk 2 hours ago, both files stay.
      if (auto data = touched.find(name.substr(0, 24)); data != touched.end()) last = std::max(last, data->second);
    }
    if (last < cutoff) ::unlinkat(AT_FDCWD, paths::Join(dir, name).c_str(), 0);
  }
}

// Asks for the size plus a tenth plus the spare: 1000000000 bytes need 1636870912 free. size must
// not be negative; start has checked its range before.
bool roomForUpload(uint64_t available, int64_t size) {
  return available >= static_cast<uint64_t>(size + size / 10 + kSpareSpace);
}

bool validImportName(const std::string& name) {
  const std::string lower = base::ToLower(name);
  return lower.ends_with(".sql") || lower.ends_with(".gz") || lower.ends_with(".zip");
}

// Checks the id's form before it becomes a path and the database after reading, so an id works
// only under its own database. meta is changed only on success.
bool loadMeta(const std::string& id, const std::string& db, ImportMeta& meta) {
  if (!hostagent::validToken(id)) return false;
  auto text = base::ReadFile(metaPath(id));
  if (text.err) return false;
  ImportMeta read;
  if (json::Unmarshal(text.value, read) || read.DB != db) return false;
  meta = read;
  return true;
}

void resumeImports(web::Server& s) {
  const std::string dir = importDir();
  // The ids are collected before the first is handled, since settling deletes and rewrites files
  // in the directory being read.
  std::vector<std::string> ids;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() == 29 && name.ends_with(".json") && hostagent::validToken(name.substr(0, 24))) {
        ids.push_back(name.substr(0, 24));
      }
    }
    ::closedir(d);
  }
  for (const std::string& id : ids) {
    auto text = base::ReadFile(metaPath(id));
    ImportMeta meta;
    // No job means an upload not yet handed over or one kept after a failure; neither has anything
    // to resume.
    if (text.err || json::Unmarshal(text.value, meta) || meta.Job.empty()) continue;
    agent::Job job;
    if (base::Error e = agent::Call("job.get", json::Object().set("id", meta.Job), job)) {
      // rfind at position 0 tests the start of the text. Only that answer counts as a lost job;
      // after other errors the record stays as it is for the next call.
      if (e.text().rfind("Job nicht gefunden", 0) != 0) {
        base::Logf("SQL-Import {}: {}", meta.Job, e.text());
        continue;
      }
      // A failed job is made up here so that a lost one is settled on the same path as a real
      // failure.
      job.ID = meta.Job;
      job.Status = "failed";
      job.Error = "der Agent kennt den Import-Auftrag nicht mehr (neu gestartet?) – bitte die Datenbank prüfen";
    }
    if (job.Status == "running") {
      watchImport(s, id, meta);
    } else {
      settleImport(s, id, meta, job);
    }
  }
}

void importRoutes(web::Server& s, web::Router& r) {
  Imports x{&s};
  auto guarded = [&](void (Imports::*method)(web::Request&, web::Response&) const) {
    // x is captured by value because this function's own copy is gone when requests arrive.
    return s.Auth([x, method](web::Request& req, web::Response& w) { (x.*method)(req, w); });
  };
  r.handle("POST /api/databases/{name}/import/start", guarded(&Imports::start));
  r.handle("POST /api/databases/{name}/import/{id}/chunk", guarded(&Imports::chunk),
           web::RouteOptions{kChunkBodyLimit});
  r.handle("POST /api/databases/{name}/import/{id}/finish", guarded(&Imports::finish));
  r.handle("POST /api/databases/{name}/import/{id}/cancel", guarded(&Imports::cancel));
  r.handle("POST /api/databases/{name}/import/file", guarded(&Imports::fromFile));
}

}  // namespace hostweb
