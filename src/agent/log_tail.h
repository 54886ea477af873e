// The end of a job's log as job.get shows it. The whole log goes to its
// file; memory keeps only the last bytes a reply can carry, so a chatty job
// costs the same few kilobytes for the hours it is kept after it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

class LogTail {
 public:
  explicit LogTail(size_t capacity) : capacity_(capacity) {}

  void append(std::string_view data);
  // The last `capacity` bytes in order.
  std::string text() const;
  // Whether earlier bytes were dropped.
  bool cut() const { return total_ > capacity_; }
  // Bytes the buffer holds allocated; never more than the capacity.
  size_t heldBytes() const { return buf_.capacity(); }

 private:
  size_t capacity_;
  // Filled in order until full, then overwritten in a ring from head_.
  std::vector<char> buf_;
  size_t head_ = 0;
  uint64_t total_ = 0;
};

}  // namespace agent
