// POST /api/updates/upload: stores an uploaded package in the updates folder
// and checks it; the installation is a separate request.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/files.h"
#include "paths/paths.h"
#include "update/package.h"
#include "web/helpers.h"
#include "web/multipart.h"
#include "web/server.h"
#include "web/update/spool.h"

namespace web {
namespace {

// One text for a missing boundary, a form without a usable file part and a body that breaks off
// midway: the client gets the same 400 for each.
constexpr const char* kNoFile = "keine Datei empfangen (max. 300 MB)";

// status and error carry meaning only while ok is false; uploadUpdate passes both on to fail
// unchanged.
struct Received {
  bool ok = false;
  int status = 0;  // the reply when not ok
  std::string error;
};

// Copies the current part into a new file. Reading the form fails the
// upload with 400, writing the file with 500.
Received receiveUpload(MultipartReader& reader, const std::string& path) {
  // O_EXCL makes the open fail when the name already exists, a symbolic link included, so the
  // upload never writes into a file it did not create.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return {false, 500, base::ErrnoError("open", path, errno).text()};
  std::vector<char> buf(256 * 1024);
  Received out{true, 0, ""};
  // The break after a failed write leaves only the inner loop; this condition then ends the outer
  // one.
  while (out.ok) {
    auto got = reader.read(buf.data(), buf.size());
    if (got.err) {
      out = {false, 400, kNoFile};
      break;
    }
    if (got.value == 0) break;
    // write may take less than it was given: if 262144 bytes were read and 100000 written, the
    // next round starts at offset 100000 with 162144 left. A call interrupted by a signal is
    // repeated from the same offset.
    for (size_t done = 0; done < got.value;) {
      ssize_t n = ::write(fd, buf.data() + done, got.value - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out = {false, 500, base::ErrnoError("write", path, errno).text()};
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  // Some file systems report a failed write only at close, so its result counts too. An earlier
  // error is kept, being the cause.
  if (::close(fd) != 0 && out.ok) out = {false, 500, base::ErrnoError("close", path, errno).text()};
  if (!out.ok) ::unlink(path.c_str());
  return out;
}

}  // namespace

void Server::uploadUpdate(Request& r, Response& w) {
  auto boundary = MultipartBoundary(r);
  if (boundary.err) return fail(w, 400, kNoFile);
  MultipartReader reader(r, boundary.value);
  const MultipartPart* part = nullptr;
  // Parts under other names and parts without a file name are passed over. The only way out
  // without a reply sets part, so it is not null below.
  while (true) {
    auto next = reader.next();
    if (next.err || !next.value) return fail(w, 400, kNoFile);
    if (next.value->name == "file" && !next.value->filename.empty()) {
      part = next.value;
      break;
    }
  }
  const std::string name = cleanUploadName(part->filename);
  // The length is tested first, since size() - 4 would wrap around for a shorter name.
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".zip") != 0) {
    return fail(w, 400, "bitte eine .zip-Datei hochladen");
  }
  // Only a name the agent takes can be installed later.
  if (!update::ValidPackageName(name)) return fail(w, 400, "ungültiger Dateiname");

  const std::string dir = updatesDir();
  const std::string partial = partialPath(dir);
  Received got = receiveUpload(reader, partial);
  if (!got.ok) return fail(w, got.status, got.error);
  // The package is inspected under its partial name, so one that fails never appears under the
  // name an installation would use.
  auto inspected = update::Inspect(partial);
  if (inspected.err) {
    ::unlink(partial.c_str());
    return fail(w, 400, inspected.err.text());
  }
  const std::string target = paths::Join(dir, name);
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    // errno is read before unlink, which may overwrite it.
    base::Error e = base::ErrnoError("rename", target, errno);
    ::unlink(partial.c_str());
    return fail(w, 500, e.text());
  }
  auto reply = base::json::Object().set("file", name).set("manifest", inspected.value);
  // A blocked package is still stored and answered with 200; the reason travels in the reply
  // beside the manifest.
  if (base::Error blocked = update::Check(inspected.value)) reply.set("blocked", blocked.text());
  writeJSON(w, 200, reply);
}

}  // namespace web
