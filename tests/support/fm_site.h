// A throw-away site folder for the file-manager helper's tests, the helper
// run in-process on it, and small archives made and read on the spot.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "support/testenv.h"

namespace testenv {

struct FMRun {
  base::Error err;
  std::string out;
};

class FMSite {
 public:
  FMSite();
  explicit FMSite(const std::string& under);  // its temporary folder below under
  // The site folder with public, logs and tmp, and a folder beside it that
  // stands for everything outside the site.
  std::string root() const { return dir_.sub("site"); }
  std::string outside() const { return dir_.sub("outside"); }
  std::string at(const std::string& rel) const { return root() + "/" + rel; }

  FMRun fm(const std::vector<std::string>& opAndOperands, const std::string& input = "") const;

  void file(const std::string& rel, const std::string& content, mode_t mode = 0644) const;
  void folder(const std::string& rel, mode_t mode = 0755) const;
  void link(const std::string& rel, const std::string& target) const;
  std::string text(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  mode_t mode(const std::string& rel) const;  // permission bits, not following a link

 private:
  testenv::TempDir dir_;
  void make();
};

struct ArchiveEntry {
  std::string name;
  std::string content{};
  mode_t mode = 0644;
  enum Kind { File, Folder, Symlink } kind = File;
  std::string link{};
};
// "zip", "tar" or "tgz".
std::string MakeArchive(const std::string& format, const std::vector<ArchiveEntry>& entries);
// The names of a ZIP's entries in order, with the content of files.
struct ZipItem {
  std::string name;
  std::string content;
  mode_t perm;
};
std::vector<ZipItem> ReadZip(const std::string& bytes);

}  // namespace testenv
