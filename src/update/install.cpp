/*
 * Installs an update package as root and returns to the old program when a step after the backup
 * fails. Install copies the package to a private folder, checks and unpacks that copy, backs up
 * program and store, swaps the executable, runs the optional hook, restarts the services and waits
 * until the new level answers. Until the swap the installed program is untouched, so earlier
 * errors simply return; from the swap on they go through rollback, which needs the finished
 * backup. File helpers replace their targets by rename, and the store is reached only through the
 * nofollow functions once it is known to exist.
 */
#include "update/install.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/nofollow.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/times.h"
#include "paths/paths.h"
#include "update/archive.h"
#include "update/package.h"

namespace update {
namespace {

namespace nofollow = base::nofollow;

#if defined(__x86_64__)
// Ending of the executable that Install looks for below bin/ in the package; a package can carry
// one for each architecture.
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
#error "unknown processor architecture"
#endif

// A store far beyond this is no panel's; reading stops there.
constexpr size_t kStoreLimit = 256u << 20;

// Writes to standard output, resuming after partial writes and interrupts. Any other failure drops
// the rest silently, so a closed output cannot abort an update halfway.
void writeOut(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  writeOut(base::Time::Now().Format("%Y-%m-%d %H:%M:%S") + "  " + fmt::format(format, std::forward<Args>(args)...) +
           "\n");
}

// write may take less than it is given, so the loop continues with the remainder. path serves the
// error text alone.
base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes <target>.new through feed and renames it over target, so the target
// is replaced in one step and never half written.
base::Error replaceFile(const std::string& target, mode_t mode, const std::function<base::Error(int fd)>& feed) {
  const std::string tmp = target + ".new";
  // O_TRUNC reuses a .new file left by a failed run, and O_NOFOLLOW refuses a link in its place.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::ErrnoError("open", tmp, errno);
  base::Error err;
  // open narrows the mode by the umask and ignores it for a file that already exists; fchmod sets
  // it exactly.
  if (::fchmod(fd, mode) != 0) err = base::ErrnoError("chmod", tmp, errno);
  if (!err) err = feed(fd);
  // The descriptor is closed on failure too, and the first error wins. A close error counts,
  // because a file system may report a failed write only here.
  if (::close(fd) != 0 && !err) err = base::ErrnoError("close", tmp, errno);
  if (err) return err;
  // A running program can be replaced this way: its process keeps the old file open, while the
  // name now leads to the new one. Writing into the executable itself would be refused while it
  // runs.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return base::ErrnoError("rename", tmp, errno);
  return {};
}

base::Error copyFd(int from, int to, const std::string& fromPath, const std::string& toPath) {
  std::vector<char> buf(256 * 1024);
  while (true) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read", fromPath, errno);
    }
    if (n == 0) return {};
    if (base::Error e = writeAll(to, std::string_view(buf.data(), static_cast<size_t>(n)), toPath)) return e;
  }
}

base::Error copyFile(const std::string& source, const std::string& target, mode_t mode) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::ErrnoError("open", source, errno);
  base::Error err = replaceFile(target, mode, [&](int out) { return copyFd(in, out, source, target); });
  ::close(in);
  return err;
}

base::Error writeFile(const std::string& target, std::string_view content, mode_t mode) {
  return replaceFile(target, mode, [&](int out) { return writeAll(out, content, target); });
}

base::Error systemctl(const std::vector<std::string>& args) {
  base::ProcessOptions opts;
  // A unit that hangs while stopping or starting ends in an error here instead of blocking the
  // update for good.
  opts.timeout = std::chrono::minutes(5);
  auto res = base::RunProcess("systemctl", args, opts);
  if (res.failure.empty()) return {};
  return base::Errorf("{}: {}", res.failure, base::TrimSpace(res.output));
}

std::string agentUnit() { return std::string(base::ProgramName) + "-agent"; }

// Both units go into one call, so a failure of either one reaches the caller as an error.
base::Error restart() { return systemctl({"restart", agentUnit(), base::ProgramName}); }

// What the health route answers: the level of the program that serves.
struct Health {
  std::string Level;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("level", &Health::Level)}; }
};

// The restarted web process must be the new program: a 200 alone may come
// from a program that did not change (a package whose executable is the
// old one), and that is no successful update. Waits within the tries for
// an answer naming the package's level.
base::Error healthy(int64_t level) {
  static std::once_flag curlReady;
  // curl_global_init belongs before the first handle and must not be repeated for each call of
  // healthy.
  std::call_once(curlReady, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string url = "https://" + HealthAddress(paths::Env("PANEL_LISTEN")) + "/api/health";
  // The health route sends its level as a string, so the number is turned into text once and
  // compared as such.
  const std::string want = std::to_string(level);
  std::string answered;  // the level of the last 200 that named another
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The pause comes before the first request as well, giving the service time to start. Twenty
    // tries take at least 30 seconds, and about 90 if each request runs into its 3-second timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    CURL* curl = curl_easy_init();
    if (!curl) continue;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 3000L);
    // The panel's own certificate is self-signed and names no fixed host.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* sink) {
      // Returning fewer bytes than were handed in makes curl abort the transfer, so an oversized
      // reply ends as a failed try.
      auto* text = static_cast<std::string*>(sink);
      // A health reply is a few dozen bytes; more is no panel's.
      if (text->size() + size * n > 64 * 1024) return size_t{0};
      text->append(data, size * n);
      return size * n;
    });
    // Stays 0 when the transfer fails, so connection errors and answers other than 200 both lead
    // to the next try.
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (status != 200) continue;
    Health h;
    if (base::json::Unmarshal(body, h)) continue;
    if (h.Level == want) return {};
    // Another level does not end the wait, as the old process may still be answering. It is kept
    // to tell a wrong program from a silent one in the final message.
    answered = h.Level;
  }
  if (!answered.empty()) {
    return base::Errorf("Panel läuft nach dem Neustart mit Stand {} statt Stand {}", answered, want);
  }
  return base::Error("Panel antwortet nach dem Neustart nicht");
}

// The package as root alone can see it: the file in the updates folder
// belongs to the web user, who could change it between two reads. Every
// check and the unpacking read only this copy.
base::Error copyPackage(const std::string& path, const std::string& copy) {
  std::string abs = path;
  // The folder is opened on its own below, which takes an absolute path; a relative one is
  // resolved against the current directory.
  if (abs.empty() || abs[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return base::ErrnoError("getcwd", ".", errno);
    abs = paths::Join(cwd, path);
  }
  auto dir = nofollow::OpenTrusted(base::Dir(abs));
  if (dir.err) return dir.err;
  const std::string name = base::Base(abs);
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The file type is then
  // checked on the descriptor, so the check and the copy concern the same file even if the name is
  // changed meanwhile.
  int in = ::openat(dir.value.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return base::ErrnoError("open", path, errno);
  struct stat st;
  base::Error err;
  if (::fstat(in, &st) != 0) {
    err = base::ErrnoError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = base::Error("keine gültige ZIP-Datei");
  } else {
    (void)::fcntl(in, F_SETFL, 0);
    // The name must be new in the run's folder: O_EXCL refuses to write into anything already
    // there. Mode 0600 keeps the copy readable to root alone.
    int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
      err = base::ErrnoError("open", copy, errno);
    } else {
      err = copyFd(in, out, path, copy);
      if (::close(out) != 0 && !err) err = base::ErrnoError("close", copy, errno);
    }
  }
  ::close(in);
  return err;
}

// The fresh temporary folder of one run, removed with everything in it.
class RunDir {
 public:
  RunDir() = default;
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;
  ~RunDir() {
    // path_ is set only after mkdtemp has succeeded; without a folder there is nothing to remove.
    if (!path_.empty()) base::RemoveAll(path_);
  }
  base::Error make() {
    // mkdtemp replaces the six X in place and creates the folder with mode 0700, so other users
    // cannot look in or plant files.
    std::string tmpl = paths::Join(paths::TempDir(), std::string(base::ProgramName) + "-update-XXXXXX");
    if (!::mkdtemp(tmpl.data())) return base::ErrnoError("mkdtemp", tmpl, errno);
    path_ = tmpl;
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Where a listed path lands below root; "" when it would leave it (or is
// root itself).
std::string target(const std::string& root, const std::string& path) {
  std::string joined = base::CleanPath(root + "/" + path);
  // The comparison includes the slash after root. With root /t/files, "bin/a" gives
  // /t/files/bin/a, "." gives root itself and is refused, and "../files2/a" gives /t/files2/a,
  // which shares the letters of root but not the slash.
  if (joined.size() <= root.size() + 1 || joined.compare(0, root.size() + 1, root + "/") != 0) return "";
  return joined;
}

// Writes every listed file below root, each with mode 0755, and checks
// each written file's digest against the manifest once more.
base::Error unpack(const std::string& package, const Manifest& m, const std::string& root) {
  std::map<std::string, const File*> byEntry;
  for (const auto& f : m.Files) {
    // All paths are checked before the first file is written, so a bad one leaves nothing
    // unpacked.
    if (target(root, f.Path).empty()) return base::Error("ungültiger Pfad im Paket");
    byEntry.emplace("payload/" + f.Path, &f);
  }
  // State of one file being written. It lives behind a pointer in outs, so the address held by the
  // piece callback stays valid while further files are added.
  struct Out {
    int fd = -1;
    std::string path;
    base::SHA256 hash;
    base::Error err;
  };
  std::map<std::string, std::unique_ptr<Out>> outs;
  std::set<std::string> names;
  for (const auto& [name, f] : byEntry) names.insert(name);
  // Uses the same limit as Inspect, so both passes hash the same span of an entry.
  auto scanned = ScanEntries(package, names, kEntryLimit, [&](const std::string& name) {
    auto out = std::make_unique<Out>();
    out->path = target(root, byEntry[name]->Path);
    (void)base::MkdirAll(base::Dir(out->path), 0755);  // a failure shows when the file is written
    // The mode is set again by fchmod below, because the umask narrows the one given here.
    out->fd = ::open(out->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (out->fd < 0) {
      out->err = base::ErrnoError("open", out->path, errno);
    } else if (::fchmod(out->fd, 0755) != 0) {
      out->err = base::ErrnoError("chmod", out->path, errno);
    }
    Out* o = out.get();
    outs[name] = std::move(out);
    return EntryReader{[o](std::string_view piece) {
      // The read callback cannot fail by itself, so an error from opening the file is kept in the
      // record and handed over with the first piece. ScanEntries then stops this entry and goes on
      // with the next.
      if (o->err) return o->err;
      o->hash.update(piece);
      return o->err = writeAll(o->fd, piece, o->path);
    }};
  });
  // A scan error is held back until the loop below has closed each descriptor that was opened.
  base::Error err = scanned.err;
  for (auto& [name, out] : outs) {
    if (out->fd >= 0 && ::close(out->fd) != 0 && !out->err) out->err = base::ErrnoError("close", out->path, errno);
  }
  if (err) return err;
  for (const auto& f : m.Files) {
    const std::string name = "payload/" + f.Path;
    auto it = outs.find(name);
    if (it == outs.end() || !scanned.value.found.count(name)) return base::Errorf("Datei {} fehlt im Paket", f.Path);
    if (it->second->err) return it->second->err;
  }
  for (const auto& [name, out] : outs) {
    if (out->hash.hexDigest() != byEntry[name]->SHA256) {
      return base::Errorf("Prüfsumme von {} stimmt nicht", byEntry[name]->Path);
    }
  }
  return {};
}

// The defaults stand when a lookup fails or finds nobody. User and group are looked up separately,
// so one can be set without the other.
struct Owner {
  uid_t uid = nofollow::kKeepUID;
  gid_t gid = nofollow::kKeepGID;
};

// The web service's user and group, which own the store.
Owner serviceOwner() {
  Owner o;
  char buf[16384];
  struct passwd pw, *pwFound = nullptr;
  if (::getpwnam_r(base::ProgramName, &pw, buf, sizeof buf, &pwFound) == 0 && pwFound) o.uid = pw.pw_uid;
  struct group gr, *grFound = nullptr;
  if (::getgrnam_r(base::ProgramName, &gr, buf, sizeof buf, &grFound) == 0 && grFound) o.gid = gr.gr_gid;
  return o;
}

// The store lies in the web user's data folder: it is read and written
// without following links, so that user cannot point root elsewhere.
base::Result<std::string> readStore(bool& exists) {
  const std::string dataDir = paths::Data();
  struct stat st;
  // lstat looks at the name itself, so a link counts as an existing store and is left to the
  // nofollow read to judge. A panel without a store is no error: the text is empty and exists is
  // false.
  exists = ::lstat(paths::Join(dataDir, "store.json").c_str(), &st) == 0;
  if (!exists) return std::string();
  auto dir = nofollow::OpenTrusted(dataDir);
  if (dir.err) return dir.err;
  // One byte more than the limit is asked for, so a store of exactly 256 MiB passes and a longer
  // one is recognised without reading it all.
  auto content = nofollow::ReadFileAt(dir.value, "store.json", kStoreLimit + 1);
  if (content.err) return content.err;
  if (content.value.size() > kStoreLimit) return base::Error("store.json ist zu groß");
  return content;
}

base::Error restoreStore(const std::string& content) {
  auto dir = nofollow::OpenTrusted(paths::Data());
  if (dir.err) return dir.err;
  Owner o = serviceOwner();
  // Root does the writing, so the owner has to be handed back: with mode 0600 the web service
  // could not open a file that belongs to root.
  return nofollow::WriteFileAt(dir.value, "store.json", content, 0600, o.uid, o.gid);
}

// What rollback needs. hasStore records whether there was a store at backup time; without one,
// rollback leaves store.json alone.
struct Backup {
  std::string dir;
  bool hasStore = false;
};

base::Result<Backup> makeBackup(const std::string& opt) {
  Backup b;
  // The level is that of the program running now, the one being saved. The time keeps several
  // attempts from the same level apart, down to the second.
  b.dir = paths::Join(paths::Join(opt, "backup"),
                      "stand-" + std::string(base::BuildLevel) + "-" + base::Time::Now().Format("%Y%m%d-%H%M%S"));
  if (base::Error e = base::MkdirAll(b.dir, 0700)) return e;
  // Sets the mode even if the folder already existed; the backup holds a copy of the store, which
  // is private.
  if (::chmod(b.dir.c_str(), 0700) != 0) return base::ErrnoError("chmod", b.dir, errno);
  auto failed = [](const base::Error& e) { return base::Error("Backup fehlgeschlagen: " + e.text()); };
  if (base::Error e = copyFile(paths::Join(paths::Join(opt, "bin"), base::ProgramName),
                               paths::Join(b.dir, base::ProgramName), 0755)) {
    return failed(e);
  }
  auto store = readStore(b.hasStore);
  if (store.err) return failed(store.err);
  if (b.hasStore) {
    if (base::Error e = writeFile(paths::Join(b.dir, "store.json"), store.value, 0600)) return failed(e);
  }
  return b;
}

base::Error runHook(const std::string& script, const Manifest& m) {
  base::ProcessOptions opts;
  // The hook runs after the swap and before the restart: PANEL_BIN already is the new program,
  // while PANEL_OLD_LEVEL comes from this process, which is still the old one.
  opts.extraEnv = {"PANEL_SLUG=" + std::string(base::ProgramName),
                   "PANEL_BIN=" + paths::Join(paths::Join(paths::Opt(), "bin"), base::ProgramName),
                   "PANEL_OLD_LEVEL=" + std::string(base::BuildLevel),
                   "PANEL_NEW_LEVEL=" + std::to_string(m.Level), "PANEL_NEW_VERSION=" + m.Version};
  // Passes the script's output on as it arrives instead of at the end, so a long hook shows its
  // progress.
  opts.onOutput = [](std::string_view chunk) { writeOut(chunk); };
  auto res = base::RunProcess("/bin/bash", {script}, opts);
  if (!res.failure.empty()) return base::Error("post-update.sh: " + res.failure);
  return {};
}

// Always returns an error carrying the cause, so Install can return its result directly. A failed
// stop or restart is logged and does not keep the remaining steps from being tried.
base::Error rollback(const Backup& b, const base::Error& cause) {
  logf("FEHLER: {} – stelle alte Version wieder her …", cause.text());
  // The running web process keeps its own copy of the store and would save
  // it over the restored file: it stops before the file goes back.
  if (base::Error e = systemctl({"stop", base::ProgramName})) logf("Anhalten des Web-Dienstes fehlgeschlagen: {}", e.text());
  (void)copyFile(paths::Join(b.dir, base::ProgramName), paths::Join(paths::Join(paths::Opt(), "bin"), base::ProgramName), 0755);
  // The program alone would not be enough: a newer one may have raised the schema number when it
  // opened the store, and Store::Open of the old program refuses a number above its own.
  if (b.hasStore) {
    auto saved = base::ReadFile(paths::Join(b.dir, "store.json"));
    if (!saved.err) (void)restoreStore(saved.value);
  }
  // Starts the web service stopped above and also restarts the agent, so both run from the
  // restored executable.
  if (base::Error e = restart()) logf("Neustart nach Rollback fehlgeschlagen: {}", e.text());
  return base::Error("Update abgebrochen, alte Version wiederhergestellt: " + cause.text());
}

}  // namespace

std::string HealthAddress(const std::string& listen) {
  std::string addr = listen.empty() ? ":" + base::DefaultPort() : listen;
  // Relies on the line above: addr is not empty here, so its first character can be read.
  if (addr[0] == ':') addr = "127.0.0.1" + addr;
  return addr;
}

base::Error Install(const std::string& packagePath) {
  if (::geteuid() != 0) return base::Error("Updates müssen als root eingespielt werden");
  logf("Prüfe {} …", base::Base(packagePath));
  RunDir run;
  if (base::Error e = run.make()) return e;
  const std::string package = paths::Join(run.path(), "package.zip");
  const std::string root = paths::Join(run.path(), "files");
  if (base::Error e = copyPackage(packagePath, package)) return e;

  // From here on only the copy is read, so the bytes that were checked are the bytes that get
  // unpacked.
  auto inspected = Inspect(package);
  if (inspected.err) return inspected.err;
  // Refers into inspected, which therefore has to live until Install returns.
  const Manifest& m = inspected.value;
  if (base::Error e = Check(m)) return e;
  logf("Paket ok: {} {} (Stand {}, Typ {})", base::ProductName, m.Version, m.Level, m.Type);

  if (::mkdir(root.c_str(), 0700) != 0) return base::ErrnoError("mkdir", root, errno);
  if (base::Error e = unpack(package, m, root)) return e;
  const std::string exe = paths::Join(root, "bin/" + std::string(base::ProgramName) + "-" + kArch);
  struct stat st;
  // Checked before the backup and the swap, so a package built for other processors changes
  // nothing on the system.
  if (::stat(exe.c_str(), &st) != 0) return base::Errorf("Paket enthält kein Programm für {}", kArch);

  const std::string opt = paths::Opt();
  auto backup = makeBackup(opt);
  if (backup.err) return backup.err;
  logf("Backup angelegt: {}", backup.value.dir);

  // The services keep running the old program until the restart below. A failure goes to rollback
  // as well, since the backup now exists.
  if (base::Error e = copyFile(exe, paths::Join(paths::Join(opt, "bin"), base::ProgramName), 0755)) {
    return rollback(backup.value, e);
  }
  const std::string hook = paths::Join(root, "hooks/post-update.sh");
  // The hook is optional; a package without one goes straight to the restart.
  if (::stat(hook.c_str(), &st) == 0) {
    logf("Führe post-update.sh aus …");
    if (base::Error e = runHook(hook, m)) return rollback(backup.value, e);
  }
  logf("Starte Dienste neu …");
  if (base::Error e = restart()) return rollback(backup.value, e);
  // A successful restart only shows that the units started. The update counts as done once the web
  // service itself names the new level.
  if (base::Error e = healthy(m.Level)) return rollback(backup.value, e);
  logf("Fertig: {} {} (Stand {}) läuft.", base::ProductName, m.Version, m.Level);
  return {};
}

}  // namespace update
