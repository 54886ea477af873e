// Where the backup suites keep their sites: in a folder on a memory file
// system where there is one (MemorySites), or on a memory file system of a
// given size of their own, for the tests that fill a disk (SmallDisk,
// SmallSites), unmounted again when it goes.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/files.h"
#include "support/deep_tree.h"
#include "support/testenv.h"

namespace systest {

// The sites (PANEL_WWW) in a folder of their own where files keep their
// holes and a hundred thousand nested folders come and go in seconds, as
// long as this lives.
class MemorySites : public testenv::TempDir {
 public:
  MemorySites() : TempDir(testenv::DeepTreeParent()) { ::setenv("PANEL_WWW", path().c_str(), 1); }
  ~MemorySites() { ::unsetenv("PANEL_WWW"); }
};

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

// The sites (PANEL_WWW) on a SmallDisk of their own as long as this lives;
// then where they were before again.
class SmallSites : public SmallDisk {
 public:
  SmallSites(std::string path, const std::string& size) : SmallDisk(std::move(path), size) {
    if (const char* before = std::getenv("PANEL_WWW")) before_ = before;
    if (mounted()) ::setenv("PANEL_WWW", this->path().c_str(), 1);
  }
  ~SmallSites() {
    if (before_.empty()) {
      ::unsetenv("PANEL_WWW");
    } else {
      ::setenv("PANEL_WWW", before_.c_str(), 1);
    }
  }

 private:
  std::string before_;
};

}  // namespace systest
