/*
 * Resolves a relative path to an open folder by keeping a stack of those from the root to the last
 * one reached, cutting it back to the part shared with the new path, then making or opening the
 * rest name by name.
 */
#include "hosting/hostagent/backup/staging_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/nofollow.h"
#include "base/text.h"
#include "hosting/hostagent/backup/restore_errors.h"

namespace hostagent {
namespace {

FolderAt openFolder(const base::nofollow::Dir& parent, const std::string& name, const std::string& shown) {
  const bool made = ::mkdirat(parent.fd(), name.c_str(), 0750) == 0;
  if (!made && errno != EEXIST) return {nullptr, folderNotMade(shown, errno)};
  const int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // EEXIST did not tell what stands there; a link or file gives a null folder without error, so
    // the caller skips the member.
    if (errno == ELOOP || errno == ENOTDIR) return {};
    return {nullptr, folderNotMade(shown, errno)};
  }
  auto dir = std::make_shared<const base::nofollow::Dir>(fd);
  // The mode exactly, whatever the process's umask took away.
  if (made && ::fchmod(fd, 0750) != 0) return {nullptr, folderNotMade(shown, errno)};
  return {std::move(dir), {}};
}

}  // namespace

StagingFolders::StagingFolders(SharedDir root) { open_.push_back({"", std::move(root)}); }

FolderAt StagingFolders::at(const std::string& rel, const std::string& shown,
                            const std::function<void(const std::string&)>& settle) {
  const std::vector<std::string> names = rel.empty() ? std::vector<std::string>{} : base::Split(rel, "/");
  std::string walked;
  size_t depth = 0;
  for (; depth < names.size() && depth + 1 < open_.size(); ++depth) {
    std::string next = walked.empty() ? names[depth] : walked + "/" + names[depth];
    if (open_[depth + 1].rel != next) break;
    walked = std::move(next);
  }
  // With a, a/b and a/b/c open below the root, a/b/d stops at depth 2 and keeps three entries,
  // root included.
  open_.resize(depth + 1);
  for (; depth < names.size(); ++depth) {
    walked = walked.empty() ? names[depth] : walked + "/" + names[depth];
    // Without this wait, mkdirat could take the path of a file still queued for a writer.
    settle(walked);
    FolderAt child = openFolder(*open_.back().dir, names[depth], shown + "/" + walked);
    if (!child.dir) return child;
    open_.push_back({walked, child.dir});
  }
  // Shared ownership keeps a queued file's folder open after a later call drops it here.
  return {open_.back().dir, {}};
}

}  // namespace hostagent
