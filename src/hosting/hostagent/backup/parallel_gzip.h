// A gzip stream compressed on several cores: the input is cut into blocks
// that are deflated side by side, each primed with the 32 KiB before it and
// ended on a byte boundary, and written in order as one ordinary deflate
// stream with one header and one trailer. Any gzip reader takes it as a
// single member, and it compresses almost as well as one deflate pass.
// Long runs of zeros skip the compressor and pack as tightly as gzip can.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
  void enqueue(std::future<Block> block);
  // Into the pending block, each full one dispatched.
  base::Error append(std::string_view data);
  // The run of zero slices seen so far: a long one around the compressor
  // (putZeros), a short one into the pending block.
  base::Error endZeros();
  void putZeros(uint64_t run);
  // The writer thread: blocks in order onto the file, so neither reading
  // nor compressing waits for the disk.
  void writeBlocks();
  base::Error put(std::string_view bytes);
  base::Error failure();

  int fd_;
  int level_;
  size_t inFlight_;
  std::string pending_;
  std::string dictionary_;  // the 32 KiB before pending_
  uint64_t zeros_ = 0;      // whole slices of zeros after pending_, not yet written
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::future<Block>> queue_;  // guarded by mu_
  bool finished_ = false;                 // no more blocks; guarded by mu_
  base::Error err_;                       // guarded by mu_
  uint32_t crc_ = 0;    // the writer's own until it has ended
  uint64_t total_ = 0;  // likewise
  std::thread writer_;
  bool closed_ = false;
};

}  // namespace hostagent
