/*
 * Appends fill a vector up to the capacity, then overwrite it as a ring that text() unrolls from
 * the oldest byte.
 */
#include "agent/log_tail.h"

#include <algorithm>
#include <cstring>

namespace agent {

void LogTail::append(std::string_view data) {
  total_ += data.size();
  if (capacity_ == 0) return;
  // Such a chunk replaces everything held: with capacity 4, "abcdef" leaves "cdef" and head_ at 0.
  if (data.size() >= capacity_) {
    data.remove_prefix(data.size() - capacity_);
    buf_.reserve(capacity_);
    buf_.assign(data.begin(), data.end());
    head_ = 0;
    return;
  }
  if (buf_.size() < capacity_) {
    const size_t room = capacity_ - buf_.size();
    const size_t take = std::min(room, data.size());
    if (buf_.size() + take > buf_.capacity()) {
      // vector::reserve allocates exactly what is asked; doubling up to the
      // capacity keeps appends cheap without ever holding more than it.
      buf_.reserve(std::min(capacity_, std::max(buf_.size() + take, 2 * buf_.capacity())));
    }
    buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data.remove_prefix(take);
  }
  // Bytes left here mean the buffer is full, so head_ marks the oldest one: with capacity 4,
  // "abcd" then "ef" gives "efcd" with head_ 2, and text() returns "cdef".
  while (!data.empty()) {
    const size_t n = std::min(data.size(), capacity_ - head_);
    std::memcpy(buf_.data() + head_, data.data(), n);
    data.remove_prefix(n);
    head_ = (head_ + n) % capacity_;
  }
}

std::string LogTail::text() const {
  std::string out;
  out.reserve(buf_.size());
  out.append(buf_.data() + head_, buf_.size() - head_);
  out.append(buf_.data(), head_);
  return out;
}

}  // namespace agent
