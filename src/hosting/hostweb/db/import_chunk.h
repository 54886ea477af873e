// One chunk of an SQL upload appended to its spooled data file: the
// request body streamed to the file's end, cut back when anything fails.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/json.h"
#include "hosting/hostweb/files/spool_write.h"

namespace hostweb {

// Reads up to n bytes of the request body into buf; 0 at its end.
using ChunkBody = std::function<base::Result<size_t>(char* buf, size_t n)>;

struct ChunkReply {
  int status = 200;
  base::json::Object body;
};

// Appends the body to fd, which stands at offset, for an upload announced
// with size bytes. A body that breaks off answers 409 (the client sends the
// chunk again); a write that fails answers on its own: 507 when the disk
// or the quota is full, 500 with the error otherwise, so that a client
// never takes a full disk for a dropped connection.
ChunkReply appendChunk(int fd, int64_t offset, int64_t size, const ChunkBody& read);

}  // namespace hostweb
