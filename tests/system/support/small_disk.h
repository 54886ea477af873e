// A memory file system of a given size at a folder of a test's own, for
// the tests that fill a disk; unmounted again when it goes.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/files.h"

namespace systest {

class SmallDisk {
 public:
  SmallDisk(std::string path, const std::string& size) : path_(std::move(path)) {
    if (base::Error e = base::MkdirAll(path_, 0755)) {
      failure_ = e.text();
    } else if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       ("size=" + size + ",mode=0755").c_str()) != 0) {
      failure_ = std::string("mount tmpfs: ") + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted()) (void)::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::string& path() const { return path_; }

  // The bytes its files take; -1 when it cannot be asked.
  int64_t used() const {
    struct statvfs fs;
    if (::statvfs(path_.c_str(), &fs) != 0) return -1;
    return static_cast<int64_t>(fs.f_blocks - fs.f_bfree) * static_cast<int64_t>(fs.f_frsize);
  }

 private:
  std::string path_;
  std::string failure_;
};

}  // namespace systest
