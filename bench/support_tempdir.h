// A throw-away folder for benchmarks.
#pragma once

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace bench {

class TempDir {
 public:
  // Below /tmp, or below another folder (a memory file system).
  explicit TempDir(const std::string& under = "/tmp") {
    std::string tmpl = under + "/kovra-bench-XXXXXX";
    if (const char* made = ::mkdtemp(tmpl.data())) path_ = made;
  }
  ~TempDir() {
    ::nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p) == 0 ? 0 : 0; },
        64, FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace bench
