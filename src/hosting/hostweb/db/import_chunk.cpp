/*
 * Streams one request body to the end of a spool file in pieces of at most 256 KiB and answers
 * with the byte count the client should continue from. Each error path truncates back to the
 * starting offset, so a chunk counts whole or not at all and can be sent again from there.
 */
#include "hosting/hostweb/db/import_chunk.h"

#include <unistd.h>

#include <vector>

namespace hostweb {
namespace {

// Truncating does not move the descriptor's position: without O_APPEND, a caller that reuses fd
// must seek to offset first.
ChunkReply cutBack(int fd, int64_t offset, int status, const std::string& text) {
  (void)::ftruncate(fd, offset);
  return {status, base::json::Object().set("error", text).set("received", offset)};
}

}  // namespace

ChunkReply appendChunk(int fd, int64_t offset, int64_t size, const ChunkBody& read) {
  std::vector<char> buf(256 * 1024);
  int64_t written = 0;
  for (;;) {
    auto got = read(buf.data(), buf.size());
    if (got.err) return cutBack(fd, offset, 409, "Übertragung unterbrochen");
    if (got.value == 0) break;
    // Checked before the write: with offset 100, size 150 and a first piece of 60 bytes, 160 > 150
    // ends the chunk with nothing written.
    if (offset + written + static_cast<int64_t>(got.value) > size) {
      (void)::ftruncate(fd, offset);
      return {400, base::json::Object().set("error", "mehr Daten als angekündigt")};
    }
    if (const int err = spoolWrite(fd, buf.data(), got.value)) {
      return cutBack(fd, offset, spoolWriteStatus(err), spoolWriteError(err));
    }
    written += static_cast<int64_t>(got.value);
  }
  // The chunk counts as received once it is on the disk.
  if (written > 0) {
    if (const int err = spoolSync(fd)) return cutBack(fd, offset, spoolWriteStatus(err), spoolWriteError(err));
  }
  return {200, base::json::Object().set("received", offset + written)};
}

}  // namespace hostweb
