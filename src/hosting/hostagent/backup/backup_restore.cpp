#include "hosting/hostagent/backup/backup_restore.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <thread>
#include <vector>

#include "base/nofollow.h"
#include "agent/runner.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/times.h"
#include "hosting/hostagent/backup/archive_members.h"
#include "hosting/hostagent/backup/backup_create.h"
#include "hosting/hostagent/backup/backup_paths.h"
#include "hosting/hostagent/backup/restore_errors.h"
#include "hosting/hostagent/backup/restore_space.h"
#include "hosting/hostagent/backup/sftp_target.h"
#include "hosting/hostagent/backup/staged_files.h"
#include "hosting/hostagent/backup/unpack_ahead.h"
#include "hosting/hostagent/db/sql.h"
#include "hosting/hostagent/files/fm_site.h"
#include "hosting/hostagent/ftp/account_rebind.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/sites/site_ids.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

namespace nf = base::nofollow;

constexpr size_t kImportBuffer = 1 << 20;

// The staging folder of one restore, made at the first member written.
class Staging {
 public:
  // shown: the site folder's path, which messages name in place of the
  // staging folder's.
  Staging(const nf::Dir& site, std::string shown, std::string name, std::optional<Ids> linkOwner)
      : site_(site), shown_(std::move(shown)), name_(std::move(name)), linkOwner_(linkOwner) {}
  ~Staging() { remove(); }

  const std::string& name() const { return name_; }
  bool made() const { return dir_.valid(); }
  const nf::Dir& dir() const { return dir_; }

  // One folder-part member; other member types are skipped.
  base::Error add(struct archive* a, struct archive_entry* e, const std::string& rel) {
    const mode_t type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFLNK && type != AE_IFDIR) return {};
    if (!files_) {
      if (::mkdirat(site_.fd(), name_.c_str(), 0750) != 0) return folderNotMade(shown_ + "/" + name_, errno);
      made_ = true;
      auto d = nf::OpenBelow(site_, name_);
      if (d.err) return d.err;
      dir_ = std::move(d.value);
      files_ = std::make_unique<StagedFiles>(dir_, shown_, linkOwner_);
    }
    return files_->add(a, e, rel);
  }

  // Every member given is written; the first error in archive order.
  base::Error finish() { return files_ ? files_->finish() : base::Error(); }
  int64_t written() const { return files_ ? files_->written() : 0; }
  LinksLeftOut linksLeftOut() const { return files_ ? files_->linksLeftOut() : LinksLeftOut(); }

  void remove() {
    files_.reset();
    if (!made_) return;
    made_ = false;
    dir_ = nf::Dir();
    // Removed by descriptor: a link put in its place is unlinked, never followed.
    nf::RemoveTreeAt(site_, name_);
  }

 private:
  const nf::Dir& site_;
  std::string shown_;
  std::string name_;
  std::optional<Ids> linkOwner_;
  nf::Dir dir_;
  bool made_ = false;
  std::unique_ptr<StagedFiles> files_;
};

std::vector<std::string> namesIn(const nf::Dir& dir) {
  std::vector<std::string> names;
  const int copy = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!d) {
    if (copy >= 0) ::close(copy);
    return names;
  }
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The site user and the web server's group, whom the restored entries
// belong to.
base::Result<Ids> siteOwner(const std::string& user) {
  std::optional<Ids> owner = lookupUser(user);
  if (!owner) return base::Error("Linux-Benutzer " + user + " nicht gefunden");
  if (const std::optional<gid_t> web = lookupGroup("www-data")) owner->gid = *web;
  return *owner;
}

// An owner or mode change after the swap: the files are in place by then,
// so a failure does not undo the restore, but the job log says what is
// left with the wrong owner or mode.
void changeOrSay(agent::Writer* log, const std::string& what, const std::string& program,
                 const std::vector<std::string>& args) {
  agent::RunSpec spec;
  spec.program = program;
  spec.args = args;
  auto r = agent::RunWith(spec);
  if (r.err && log) log->write(fmt::format("Hinweis: {} fehlgeschlagen: {}\n", what, r.err.text()));
}

// The folder for the previous state, named after the restore's stamp; a
// restore in the same second as an earlier one takes the next free name
// ("…-2", "…-3"), so a script that restores twice in a row does not fail.
base::Result<std::string> makePreviousState(const nf::Dir& site, const std::string& stamp) {
  const std::string first = "vor-wiederherstellung-" + stamp;
  constexpr int kNames = 1000;
  for (int n = 1; n <= kNames; ++n) {
    std::string name = n == 1 ? first : first + "-" + std::to_string(n);
    if (::mkdirat(site.fd(), name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) {
      return base::Error("Ordner " + name + " für den vorherigen Stand lässt sich nicht anlegen: " + germanCause(errno));
    }
  }
  return base::Error("kein freier Name für den vorherigen Stand: " + first + " bis " + first + "-" +
                     std::to_string(kNames) + " gibt es schon");
}

// Moves the staged entries in, the live ones into the previous state.
base::Error swapIn(agent::Writer* log, Staging& staging, const nf::Dir& site, const std::string& siteDir,
                   const std::string& prevName, const std::string& user) {
  auto prev = nf::OpenBelow(site, prevName);
  if (prev.err) return prev.err;
  // Made 0700 already; a umask cannot widen it, but a mode that did not
  // take is not let pass for the previous state of a site.
  if (::fchmod(prev.value.fd(), 0700) != 0) {
    return base::Error(fmt::format("Rechte von {}/{} lassen sich nicht setzen: {}", siteDir, prevName, germanCause(errno)));
  }
  for (const auto& name : namesIn(staging.dir())) {
    struct stat st;
    bool moved = false;
    if (::fstatat(site.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (::renameat(site.fd(), name.c_str(), prev.value.fd(), name.c_str()) != 0) {
        return base::Error(fmt::format("{}/{} lässt sich nicht nach {} verschieben: {}", siteDir, name, prevName,
                                       germanCause(errno)));
      }
      moved = true;
    }
    if (::renameat(staging.dir().fd(), name.c_str(), site.fd(), name.c_str()) != 0) {
      std::string why = fmt::format("{}/{} lässt sich nicht wiederherstellen: {}", siteDir, name, germanCause(errno));
      if (moved && ::renameat(prev.value.fd(), name.c_str(), site.fd(), name.c_str()) != 0) {
        why += fmt::format("; der bisherige Stand liegt in {}/{}/{}", siteDir, prevName, name);
      }
      return base::Error(why);
    }
    if (!paths::DryRun()) {
      changeOrSay(log, "Besitzer von " + siteDir + "/" + name + " setzen", "chown",
                  {"-R", "--no-dereference", user + ":www-data", siteDir + "/" + name});
      if (name == "public") {
        if (base::Error err = nf::ChmodAt(site, "public", 02750); err && log) {
          log->write(fmt::format("Hinweis: Rechte von {}/public setzen fehlgeschlagen: {}\n", siteDir, err.text()));
        }
      }
    }
  }
  return {};
}

}  // namespace

SafeRel safeRel(std::string_view member) {
  if (member.find("..") != std::string_view::npos) return {};
  const std::string clean = base::CleanPath("/" + std::string(member));
  if (clean == "/") return {};
  return {clean.substr(1), true};
}

bool restoreEntry(std::string_view member) {
  if (member.rfind("files/", 0) == 0) member.remove_prefix(6);
  const std::string top(member.substr(0, member.find('/')));
  if (top.empty() || top == "logs") return false;
  return backupEntry(top, true);
}

bool dbExists(const std::string& name) {
  if (paths::DryRun()) return true;
  auto r = runSQL("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME=" + sqlString(name) + ";");
  return !r.err && base::TrimSpace(r.value) == name;
}

base::Error importSQL(const std::string& name, int fd) {
  std::vector<char> buf(kImportBuffer);
  if (paths::DryRun()) {
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    return {};
  }
  base::ProcessOptions opts;
  opts.stdinFd = fd;
  opts.timeout = agent::kNoTimeLimit;
  opts.extraEnv = sandboxedClientEnv();
  const base::ProcessResult r =
      base::RunProcess(sqlClient(), {kClientSandbox, "--default-character-set=utf8mb4", name}, opts);
  if (r.failure.empty()) return {};
  if (std::string refused = sandboxRefusal(r.output); !refused.empty()) {
    return base::Error("Import in " + name + ": " + refused);
  }
  std::string out(base::TrimSpace(r.output));
  if (out.empty()) out = r.failure;
  return base::Error("Import in " + name + ": " + lastLines(out, 3));
}

namespace {

// The member's content through a pipe into the client, so the dump is
// never held in memory or written to disk; its blocks checked as those of
// a file.
base::Error importMember(const std::string& name, struct archive* a, const MemberShape& shape) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::ErrnoError("pipe", name, errno);
  fm::Fd readEnd(p[0]);
  base::Error readErr;
  std::thread feeder([&, w = p[1]] {
    // A client that ends early must give this thread EPIPE, not end the
    // whole process with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    bool clientGone = false;
    readErr = readBlocks(a, shape, [&](const void* block, size_t n, int64_t) {
      if (fm::writeAll(w, static_cast<const char*>(block), n)) return base::Error();
      clientGone = true;
      return base::Error("Import beendet");
    });
    if (clientGone) readErr = base::Error();
    ::close(w);
  });
  base::Error err = importSQL(name, readEnd.get());
  readEnd = fm::Fd();  // a client that ended early gives the feeder EPIPE
  feeder.join();
  if (readErr) return readErr;
  return err;
}

// What a restore that stops after the archive was read did not do.
std::string leftUndone(bool files, const std::vector<std::string>& imported) {
  const std::string names = base::Join(imported, ", ");
  if (files) {
    return imported.empty() ? "nichts wurde wiederhergestellt"
                            : "die Dateien wurden nicht wiederhergestellt, zurückgespielt wurde nur " + names;
  }
  return imported.empty() ? "keine Datenbank wurde zurückgespielt" : "zurückgespielt wurde nur " + names;
}

}  // namespace

base::Error backupRestore(agent::Writer* log, const std::string& domain, const std::string& file, bool files,
                          bool dbs) {
  if (!isArchiveName(domain, file)) return base::Error("ungültige Sicherung");
  const std::string path = backupDir(domain) + "/" + file;
  fm::Fd archiveFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!archiveFd.valid()) return base::Error("Sicherung nicht gefunden");
  auto unpacked = UnpackAhead::open(archiveFd.get());
  if (unpacked.err) return unpacked.err;
  struct archive* const a = unpacked.value->tar();

  const std::string siteDir = siteFolder(domain);
  // One restore's folders never meet another's: the stamp names them for
  // people, the random suffix keeps two restores of one second apart.
  const std::string stamp = base::Time::Now().Local().Format("%Y%m%d-%H%M%S");
  nf::Dir site;
  std::optional<Ids> linkOwner;
  if (files) {
    auto opened = nf::OpenTrusted(siteDir);
    if (opened.err) return opened.err;
    site = std::move(opened.value);
    if (!paths::DryRun()) {
      auto owner = siteOwner(SysUser(domain));
      if (owner.err) return owner.err;
      linkOwner = owner.value;
    }
  }
  Staging staging(site, siteDir, ".restore-" + stamp + "-" + nf::RandomSuffix(), linkOwner);
  RestoreSpace space(site.fd());
  std::vector<std::string> imported;  // databases
  std::string last;  // the last member's name: a complete archive ends with its manifest
  bool atEnd = false;

  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) {
      atEnd = true;
      break;
    }
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      // A file before the damage that failed is what went wrong first.
      if (base::Error err = staging.finish()) return err;
      return archiveFault(a);
    }
    const char* raw = archive_entry_pathname(e);
    last = raw ? raw : "";
    const SafeRel name = safeRel(last);
    if (!name.ok) continue;
    if (files && name.rel.rfind("files/", 0) == 0 && restoreEntry(name.rel)) {
      // The entries at a site's top level are never links in a backup;
      // one in an archive would make the document root (or any other)
      // point wherever it says, so it is left out and the log says so.
      if (archive_entry_filetype(e) == AE_IFLNK && name.rel.find('/', 6) == std::string::npos) {
        if (log) {
          log->write(fmt::format("Hinweis: {} ist in der Sicherung eine Verknüpfung – nicht wiederhergestellt.\n",
                                 name.rel.substr(6)));
        }
        continue;
      }
      // Once the files do not fit, the rest of them is only counted, so
      // that the message says what they need.
      if (!space.take(e)) continue;
      if (base::Error err = staging.add(a, e, name.rel.substr(6))) return err;
      continue;
    }
    constexpr std::string_view dbPrefix = "db/", dbSuffix = ".sql";
    const std::string_view n = name.rel;
    if (dbs && n.size() > dbPrefix.size() + dbSuffix.size() && n.substr(0, dbPrefix.size()) == dbPrefix &&
        n.substr(n.size() - dbSuffix.size()) == dbSuffix) {
      const std::string db(n.substr(dbPrefix.size(), n.size() - dbPrefix.size() - dbSuffix.size()));
      if (!backupDBName(db)) continue;
      if (space.exhausted()) break;  // no database changes for a restore that cannot end
      const MemberShape shape = memberShape(e);
      if (base::Error refused = dumpRefusal(shape)) return refused;
      // The folder part, all written, comes before any database is touched.
      if (base::Error err = staging.finish()) return err;
      if (!dbExists(db)) {
        if (log) {
          log->write(fmt::format("Datenbank {} existiert nicht mehr – bitte zuerst unter „Datenbanken“ mit gleichem "
                                 "Namen anlegen. Übersprungen.\n", db));
        }
        continue;
      }
      if (log) log->write(fmt::format("Spiele Datenbank {} zurück …\n", db));
      if (base::Error err = importMember(db, a, shape)) return err;
      imported.push_back(db);
    }
  }
  if (files && space.exhausted()) return space.shortage(imported.empty());
  if (base::Error err = staging.finish()) return err;
  // Cut off after a member, an archive reads as if it ended there: its
  // files are never swapped in as if they were all.
  if (base::Error err = archiveIncomplete(atEnd && unpacked.value->ended(), last)) {
    return base::Error(err.text() + " – " + leftUndone(files, imported));
  }
  if (!files) return {};
  if (!staging.made() || namesIn(staging.dir()).empty()) return base::Error("die Sicherung enthält keine Dateien");

  // The counts go with the staging folder.
  const int64_t written = staging.written();
  const LinksLeftOut leftOut = staging.linksLeftOut();
  auto previous = makePreviousState(site, stamp);
  if (previous.err) return previous.err;
  const std::string& prevName = previous.value;
  const base::Error swapped = swapIn(log, staging, site, siteDir, prevName, SysUser(domain));
  // The accounts' mounts still hold what was just moved aside, also when
  // the swap stopped half way.
  const base::Error rebound = rebindAccounts(log, site);
  if (swapped) return rebound ? base::Error(swapped.text() + "; " + rebound.text()) : swapped;
  staging.remove();
  if (!paths::DryRun()) {
    changeOrSay(log, "Besitzer von " + siteDir + "/" + prevName + " setzen", "chown",
                {"-R", "--no-dereference", "root:root", siteDir + "/" + prevName});
  }
  if (log && leftOut.count > 0) {
    log->write(fmt::format("Hinweis: Verknüpfung {} nicht wiederhergestellt: {}{}.\n", leftOut.first,
                           germanCause(leftOut.err),
                           leftOut.count > 1 ? fmt::format(" (und {} weitere)", leftOut.count - 1) : ""));
  }
  if (log) {
    log->write(fmt::format("{} Dateien wiederhergestellt. Der vorherige Stand liegt in {} (nur für root lesbar) – nach "
                           "Prüfung bitte löschen.\n", written, prevName));
  }
  return rebound;
}

}  // namespace hostagent
