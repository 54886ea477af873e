// Blocking line I/O on the agent's unix socket with an overall deadline.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent {

using Deadline = std::chrono::steady_clock::time_point;

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser();
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Bytes up to and including the first line feed (returned without it). The
// line has no length limit of its own; chunk is the read size.
base::Result<std::string> readLine(int fd, Deadline deadline, size_t chunk);
base::Error writeAll(int fd, std::string_view data, Deadline deadline);
// Connects to a unix socket within the time-out; returns the descriptor.
base::Result<int> connectUnix(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace agent
