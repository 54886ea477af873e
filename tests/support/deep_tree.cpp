/*
 * Builds the chain by keeping the current folder open and making the next one relative to it, so
 * that no path grows with the depth. The destructor removes whatever the constructor made,
 * starting from the parent folder. A separate count of descriptors lets a test compare before and
 * after.
 */
#include "support/deep_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/nofollow.h"

namespace testenv {

DeepTree::DeepTree(const std::string& parent, const std::string& name, const DeepTreeSpec& spec)
    : parent_(parent), name_(name) {
  const int top = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0 || ::mkdirat(top, name.c_str(), 0755) != 0) {
    ADD_FAILURE() << "mkdir " << parent << "/" << name << ": " << std::strerror(errno);
    if (top >= 0) ::close(top);
    return;
  }
  // Set before the levels are made, so that a chain broken halfway is removed as well.
  made_ = true;
  int fd = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(top);
  for (size_t i = 0; fd >= 0 && i < spec.levels; ++i) {
    if (spec.siblings) {
      const int z = ::openat(fd, "z", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (z >= 0) ::close(z);
    }
    int next = ::mkdirat(fd, "d", 0755) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (next < 0) ADD_FAILURE() << "mkdir at level " << i << ": " << std::strerror(errno);
    ::close(fd);
    // After a failure next is -1, which ends the loop and skips the leaf.
    fd = next;
  }
  if (fd >= 0 && !spec.leaf.empty()) {
    const int f = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (f < 0 || ::write(f, spec.leaf.data(), spec.leaf.size()) != static_cast<ssize_t>(spec.leaf.size())) {
      ADD_FAILURE() << "leaf: " << std::strerror(errno);
    }
    if (f >= 0) ::close(f);
  }
  if (fd >= 0) ::close(fd);
}

DeepTree::~DeepTree() {
  if (!made_) return;
  base::nofollow::Dir top(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  base::nofollow::RemoveTreeAt(top, name_);
}

std::string DeepTreeParent() {
  return ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
}

size_t OpenDescriptors() {
  // Names with a leading dot do not count. With 0, 1 and 2 open the listing shows four, its own
  // included, and the result is 3.
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (struct dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    --n;  // the listing's own
  }
  return n;
}

}  // namespace testenv
