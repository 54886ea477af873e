/*
 * Copies content from a source into an open spool descriptor in 256 KiB pieces and syncs it at the
 * end. The first failing step stops the copy, and its errno decides both status and text.
 */
#include "hosting/hostweb/files/spool_write.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"

namespace hostweb {
namespace {

bool noSpace(int err) { return err == ENOSPC || err == EDQUOT; }

}  // namespace

int spoolWrite(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    // Without this a write that takes nothing would repeat forever.
    if (w == 0) return EIO;
    // A write may take only part: of 10 bytes with 6 taken, the next round sends the other 4.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int spoolSync(int fd) {
  if (::fdatasync(fd) == 0 || errno == EINVAL) return 0;  // EINVAL: a file that cannot be synced
  return errno;
}

std::string spoolWriteError(int err) {
  if (noSpace(err)) return "kein Platz mehr auf dem Datenträger des Panels";
  return "Datei konnte nicht zwischengespeichert werden: " + base::ErrnoError("write", "spool", err).text();
}

int spoolWriteStatus(int err) { return noSpace(err) ? 507 : 500; }

SpoolCopy copyToSpool(int fd, const SpoolSource& content) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto got = content(buf.data(), buf.size());
    if (got.err) return {400, "Übertragung abgebrochen"};
    if (got.value == 0) break;
    // Read failures gave 400 above; from here the fault is the panel's own disk.
    if (const int err = spoolWrite(fd, buf.data(), got.value)) return {spoolWriteStatus(err), spoolWriteError(err)};
  }
  if (const int err = spoolSync(fd)) return {spoolWriteStatus(err), spoolWriteError(err)};
  return {};
}

}  // namespace hostweb
