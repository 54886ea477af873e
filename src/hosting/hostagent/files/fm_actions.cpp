/*
 * Turns three agent actions on a site's files into helper runs for that site's domain. Each
 * handler decodes and checks its request, fills a HelperRun with operands, a time limit and an
 * output cap, and shapes the result into a JSON reply. Small results come back as captured text;
 * whole files pass through spool folders as open descriptors, uploads as the helper's input and
 * downloads as its output. The path inside the site is handed on as received.
 */
#include "hosting/hostagent/files/fm_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/files/fm_ops.h"
#include "hosting/hostagent/files/helper_output.h"
#include "hosting/hostagent/files/helper_run.h"
#include "hosting/hostagent/files/spools.h"
#include "hosting/hostagent/sites/domain_spec.h"

namespace hostagent {
namespace {

namespace json = base::json;
using std::chrono::minutes;

struct OpRequest {
  std::string Domain, Op, Path, Arg;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("domain", &OpRequest::Domain), json::field("op", &OpRequest::Op),
                      json::field("path", &OpRequest::Path), json::field("arg", &OpRequest::Arg)};
  }
};

struct WriteRequest {
  std::string Domain, Path, Tmp;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("domain", &WriteRequest::Domain), json::field("path", &WriteRequest::Path),
                      json::field("tmp", &WriteRequest::Tmp)};
  }
};

struct DownloadRequest {
  std::string Domain, Path;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("domain", &DownloadRequest::Domain), json::field("path", &DownloadRequest::Path)};
  }
};

// The operations that fm accepts. "write" and "download" are not among them, because they need a
// spool descriptor and have handlers of their own.
const std::set<std::string>& helperOps() {
  static const std::set<std::string> ops = {"list",   "read", "mkdir", "touch", "rename", "delete",
                                            "chmod",  "extract", "copy", "zip", "search"};
  return ops;
}

// What each operation may print at most: a listing of a large folder, a
// file for the editor, 300 search hits; the others print nothing.
size_t outputCap(const std::string& op) {
  if (op == "list") return 3 << 20;
  if (op == "read") return static_cast<size_t>(kReadLimit);
  if (op == "search") return 1 << 20;
  return 4096;
}

base::Result<json::Raw> fmAction(const json::Raw& params) {
  OpRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (!ValidDomain(req.Domain) || !helperOps().count(req.Op)) return base::Error("ungültige Anfrage");
  HelperRun run;
  run.domain = req.Domain;
  run.operands = {req.Op, req.Path};
  // An empty argument is left out altogether, so the helper gets two operands or three, never an
  // empty third one.
  if (!req.Arg.empty()) run.operands.push_back(req.Arg);
  run.timeout = minutes(10);
  run.maxOutput = outputCap(req.Op);
  HelperResult res = runHelper(run);
  if (res.err) return res.err;
  if (req.Op == "list" || req.Op == "search") {
    // The helper's text for these two becomes the reply itself, so it has to pass a check first.
    // The content for "read" is instead encoded as a string inside a new object.
    auto checked = req.Op == "list" ? checkedListing(res.output) : checkedSearch(res.output);
    if (checked.err) return checked.err;
    return json::Raw(std::move(checked.value));
  }
  if (req.Op == "read") return agent::Reply(json::Object().set("content", res.output));
  return agent::Reply(json::Object().set("ok", true));
}

base::Result<json::Raw> fmWrite(const json::Raw& params) {
  WriteRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (!ValidDomain(req.Domain) || !validToken(req.Tmp)) return base::Error("ungültige Anfrage");
  const base::Error missing("hochgeladene Datei nicht gefunden");
  auto spool = openSpool("uploads", false);
  if (spool.err) return missing;
  // From here on the upload is deleted on every return, whether the write worked or not, so
  // another try needs a new upload. The struct only borrows the directory descriptor and the name;
  // both are declared earlier and therefore outlive it.
  struct Removal {
    int dir;
    const std::string& name;
    ~Removal() { ::unlinkat(dir, name.c_str(), 0); }
  } removal{spool.value.fd(), req.Tmp};
  // The spool is the web user's: only a regular file of its own with no
  // second name is taken, never what a link or a hard link points to.
  const int fd = ::openat(spool.value.fd(), req.Tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return missing;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // The checks look at the opened descriptor and not at the name, so the file examined is the one
  // the helper reads. O_NONBLOCK above keeps the open from hanging on a FIFO without a writer,
  // which S_ISREG then turns away.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || !trustedSpoolOwner(st.st_uid)) {
    return missing;
  }
  HelperRun run;
  run.domain = req.Domain;
  run.operands = {"write", req.Path};
  run.timeout = minutes(30);
  run.stdinFd = fd;
  run.maxOutput = 4096;
  HelperResult res = runHelper(run);
  if (res.err) return res.err;
  return agent::Reply(json::Object().set("ok", true));
}

base::Result<json::Raw> fmDownload(const json::Raw& params) {
  DownloadRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (!ValidDomain(req.Domain)) return base::Error("ungültige Anfrage");
  auto spool = openSpool("downloads", true);
  if (spool.err) return spool.err;
  const std::string token = spoolToken();
  const int fd = ::openat(spool.value.fd(), token.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // O_EXCL makes the open fail if the name already exists, so a download never writes into an
  // existing file.
  if (fd < 0) return base::ErrnoError("open", fmDir("downloads") + "/" + token, errno);
  HelperRun run;
  run.domain = req.Domain;
  run.operands = {"download", req.Path};
  run.timeout = minutes(30);
  run.stdoutFd = fd;
  run.maxOutput = 4096;
  HelperResult res = runHelper(run);
  // A failed run may have written part of the file, so it is removed and no token is returned for
  // it.
  if (res.err) {
    ::close(fd);
    ::unlinkat(spool.value.fd(), token.c_str(), 0);
    return res.err;
  }
  // Done only after the helper has succeeded, and through the descriptor that is still open, so
  // the name need not be looked up again.
  panelOwn(fd);
  ::close(fd);
  return agent::Reply(json::Object().set("file", token));
}

}  // namespace

// Calling helperOps here builds its static set at registration instead of during the first
// request.
void registerFileActions() {
  (void)helperOps();
  agent::Register("fm", fmAction);
  agent::Register("fm.write", fmWrite);
  agent::Register("fm.download", fmDownload);
}

}  // namespace hostagent
