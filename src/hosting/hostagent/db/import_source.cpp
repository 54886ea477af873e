#include "hosting/hostagent/db/import_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "hosting/hostagent/files/fm_paths.h"
#include "hosting/hostagent/files/fm_site.h"
#include "hosting/hostagent/files/helper_run.h"
#include "hosting/hostagent/files/spools.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

constexpr const char* kImports = "imports";

// A site's file as the helper streams it. Its end counts only when the
// helper ended well: a helper that failed half way would otherwise pass a
// cut-off dump for a whole one.
class HelperReader : public Reader {
 public:
  HelperReader(int readFd, std::string name, std::thread* helper, const base::Error* helperErr)
      : in_(readFd, std::move(name)), helper_(helper), err_(helperErr) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    auto got = in_.read(buf, n);
    if (got.err || got.value > 0) return got;
    if (helper_->joinable()) helper_->join();
    if (*err_) return *err_;
    return got;
  }

 private:
  FdReader in_;
  std::thread* helper_;
  const base::Error* err_;
};

struct HelperState {
  int readFd = -1;
  std::thread thread;
  base::Error err;
};

base::Result<ImportSource> openUpload(const SourceRequest& req) {
  if (!validToken(req.tmp)) return base::Error("ungültiger Upload");
  const base::Error missing("hochgeladene Datei nicht gefunden – bitte erneut hochladen");
  auto spool = openSpool(kImports, false);
  if (spool.err) return missing;
  // The spool is the web user's: only a regular file of its own with no
  // second name is taken, never what a link or a hard link points to.
  const int fd =
      ::openat(spool.value.fd(), req.tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return missing;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || !trustedSpoolOwner(st.st_uid)) {
    ::close(fd);
    return missing;
  }
  ImportSource src;
  src.reader = std::make_unique<FdReader>(fd, importPath(req.tmp));
  src.size = st.st_size;
  src.name = req.file;
  src.uploadFd = fd;
  src.release = [fd] { ::close(fd); };
  return src;
}

base::Result<ImportSource> openSiteFile(std::stop_token stop, const SourceRequest& req) {
  if (!ValidDomain(req.domain)) return base::Error("ungültige Domain");
  const std::string root = paths::Join(paths::WWW(), req.domain);
  auto p = fmResolve(root, req.path);
  if (p.err || p.value.rel.empty()) return base::Error("ungültiger Pfad");
  const base::Error notFound("Datei nicht gefunden");
  // Only the metadata is read as root, through the confined lookup, so a
  // link of the site's user cannot make root look outside the site.
  auto site = fm::Site::open(root);
  if (site.err) return notFound;
  fm::Fd meta(site.value.openIn(p.value.rel, O_PATH));
  struct stat st;
  if (!meta.valid() || ::fstat(meta.get(), &st) != 0 || S_ISDIR(st.st_mode)) return notFound;

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return base::ErrnoError("pipe", "helper", errno);
  (void)::fcntl(pipeFds[0], F_SETPIPE_SZ, static_cast<int>(kImportBuffer));
  auto state = std::make_shared<HelperState>();
  state->readFd = pipeFds[0];
  const int writeFd = pipeFds[1];
  HelperRun run;
  run.domain = req.domain;
  run.operands = {"download", p.value.rel};
  run.timeout = std::chrono::hours(24);
  run.stop = stop;
  run.stdoutFd = writeFd;
  state->thread = std::thread([run, writeFd, raw = state.get()] {
    HelperResult res = runHelper(run);
    ::close(writeFd);  // the end of the file for the reader
    raw->err = res.err;
  });
  ImportSource src;
  src.reader = std::make_unique<HelperReader>(state->readFd, req.domain + "/" + p.value.rel, &state->thread,
                                              &state->err);
  src.size = st.st_size;
  const size_t slash = p.value.rel.rfind('/');
  src.name = slash == std::string::npos ? p.value.rel : p.value.rel.substr(slash + 1);
  src.release = [state] {
    // A helper still writing gets a broken pipe instead of waiting forever.
    ::close(state->readFd);
    if (state->thread.joinable()) state->thread.join();
  };
  return src;
}

}  // namespace

std::string importPath(const std::string& id) { return paths::Join(fmDir(kImports), id); }

base::Result<ImportSource> openSource(std::stop_token stop, const SourceRequest& req) {
  if (req.source == "upload") return openUpload(req);
  if (req.source == "file") return openSiteFile(std::move(stop), req);
  return base::Error("unbekannte Quelle");
}

void removeUpload(const std::string& id) {
  if (!validToken(id)) return;
  auto spool = openSpool(kImports, false);
  if (!spool.err) ::unlinkat(spool.value.fd(), id.c_str(), 0);
}

}  // namespace hostagent
