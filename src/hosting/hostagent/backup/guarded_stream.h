// An unpacked tar stream handed from the thread that makes it to the tar
// library reading it on another, a few blocks (1 MiB together) between the
// two. Each block passes a TarGuard before the library gets it: a member
// the library must not read ends the stream there, with the guard's reason
// as the library's read error. The restore's unpacking and the backup's
// check of what it writes read their archives this way, so both see a
// member exactly as the other does.
#pragma once

#include <archive.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hosting/hostagent/backup/tar_guard.h"

namespace hostagent {

// The errno of the read errors the stream gives the library: its texts are
// the panel's own, German already.
constexpr int kStreamFault = EBADMSG;

class GuardedStream {
 public:
  GuardedStream();
  ~GuardedStream();
  GuardedStream(const GuardedStream&) = delete;
  GuardedStream& operator=(const GuardedStream&) = delete;

  // The producing thread's side. put copies the bytes into the blocks,
  // waiting while all are taken; once the guard has refused, or the reader
  // has gone, it returns the reason and the bytes are dropped.
  base::Error put(const char* data, size_t size);
  // The stream is complete, or (failure set) broken off with that German
  // reason. A stream that ends inside a header or a member's data fails
  // with the guard's reason.
  void end(base::Error failure = {});
  // Where the stream stands for the guard, for the producer's messages.
  std::string position() const { return guard_.position(); }
  // Each member as the guard frames it, on the producing thread.
  TarGuard& guard() { return guard_; }

  // The reading thread's side: the tar library over the stream, opened
  // once; "Archiv ist beschädigt[: <cause>]" when it is no tar stream.
  base::Result<struct archive*> open();
  // After the library met the end: whether the end mark was read.
  bool ended();
  // The reader is done: the producer's put returns from now on.
  void stop();

 private:
  struct Block {
    std::vector<char> bytes;
    size_t size = 0;  // 0: the end
  };
  void push();  // the current block, to the reader
  void finish(std::string failure);  // the end, after the blocks pushed
  static la_ssize_t next(struct archive* a, void* self, const void** out);
  la_ssize_t endOfStream(struct archive* a) const;

  TarGuard guard_;                 // the producer's alone
  std::optional<Block> current_;   // the producer's alone
  bool over_ = false;              // the producer has ended or been refused; its alone

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Block> spare_;
  std::deque<Block> filled_;
  std::optional<Block> reading_;  // lent to the library
  std::string failure_;
  bool ended_ = false;  // the end mark was read
  bool stopped_ = false;
  struct archive* tar_ = nullptr;
};

}  // namespace hostagent
