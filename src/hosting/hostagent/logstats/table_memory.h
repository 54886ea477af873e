// The memory of the counting tables of one statistics computation. A large
// log fills tables of several MiB, and a page fault for every 4 KiB of them
// costs more than the counting on a virtual machine: the memory comes from
// the system in pieces of a few MiB that may be backed by huge pages, and
// all of it goes back when the computation ends. Blocks freed while it runs
// (tables double, so their sizes are powers of two) serve the next table of
// the same size.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

namespace hostagent {

class tableMemory {
 public:
  tableMemory() = default;
  tableMemory(const tableMemory&) = delete;
  tableMemory& operator=(const tableMemory&) = delete;
  ~tableMemory();

  // A block of at least bytes (rounded up to a power of two), aligned for
  // 8-byte words; its contents are undefined. Throws std::bad_alloc.
  void* take(size_t bytes);
  // A block taken before with the same bytes, for later takes of its size.
  void give(void* block, size_t bytes);

 private:
  void newPiece(size_t atLeast);

  std::mutex mu_;  // the readers of one computation share it
  std::vector<std::pair<void*, size_t>> pieces_;
  char* next_ = nullptr;
  size_t left_ = 0;
  std::array<std::vector<void*>, 64> free_;  // by log2 of the size
};

}  // namespace hostagent
