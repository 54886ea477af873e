// A gzip stream compressed on several cores: the input is cut into blocks
// that are deflated side by side, each primed with the 32 KiB before it and
// ended on a byte boundary, and written in order as one ordinary deflate
// stream with one header and one trailer. Any gzip reader takes it as a
// single member, and it compresses almost as well as one deflate pass.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hostagent {

class ParallelGzip {
 public:
  // Writes to fd (not closed here) at the given zlib level.
  ParallelGzip(int fd, int level, unsigned threads = 0);
  ~ParallelGzip();
  ParallelGzip(const ParallelGzip&) = delete;
  ParallelGzip& operator=(const ParallelGzip&) = delete;

  base::Error write(std::string_view data);
  // The last block and the trailer; the stream is complete only when this
  // succeeds.
  base::Error close();

 private:
  struct Block {
    std::string compressed;
    uint32_t crc = 0;
    size_t length = 0;
  };
  void dispatch(bool last);
  base::Error drain(size_t keep);
  base::Error put(std::string_view bytes);

  int fd_;
  int level_;
  size_t inFlight_;
  std::string pending_;
  std::string dictionary_;  // the 32 KiB before pending_
  std::deque<std::future<Block>> queue_;
  uint32_t crc_ = 0;
  uint64_t total_ = 0;
  base::Error err_;
  bool closed_ = false;
};

}  // namespace hostagent
