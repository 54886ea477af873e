// File operations for root inside folders that less privileged users can
// write (site folders, the data spools). Everything works relative to an
// opened folder and refuses symbolic links, so a link planted by a site user
// can never make root write, chown or chmod anything outside that folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::nofollow {

inline constexpr uid_t kKeepUID = static_cast<uid_t>(-1);
inline constexpr gid_t kKeepGID = static_cast<gid_t>(-1);

// An open folder.
class Dir {
 public:
  Dir() = default;
  explicit Dir(int fd) : fd_(fd) {}
  ~Dir();
  Dir(Dir&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens a folder by its absolute path. Symbolic links on the way are
// followed only when root owns them (an administrator's /var/www -> /srv/www);
// a link owned by anyone else is refused. With create, missing folders are
// made with mode 0755 and root as owner.
base::Result<Dir> OpenTrusted(const std::string& path, bool create = false);

// Opens rel (slash-separated, no "..") below base, refusing every link.
base::Result<Dir> OpenBelow(const Dir& base, const std::string& rel);
// Like OpenBelow, creating missing folders with mode and owner.
base::Result<Dir> MkdirAllBelow(const Dir& base, const std::string& rel, mode_t mode, uid_t uid, gid_t gid);

// Makes sure name is a folder inside dir (not a link) and sets its owner and
// mode through its own descriptor.
base::Error MkdirAt(const Dir& dir, const std::string& name, mode_t mode, uid_t uid, gid_t gid);

// Replaces name inside dir: a temporary file under a random name created
// with O_CREAT|O_EXCL|O_NOFOLLOW, owner and mode set on the descriptor,
// written, synced and renamed over name; then the folder is synced.
base::Error WriteFileAt(const Dir& dir, const std::string& name, std::string_view content, mode_t mode,
                        uid_t uid = kKeepUID, gid_t gid = kKeepGID);
// The flush to disk of a file already renamed into place, and of its
// folder. Flush answers the file's sync or close error (the folder's is not
// looked at, as in WriteFileAt); one still due at destruction is made then.
class PendingFlush {
 public:
  PendingFlush() = default;  // nothing due
  PendingFlush(int fileFd, int dirFd, std::string shown) : file_(fileFd), dir_(dirFd), shown_(std::move(shown)) {}
  ~PendingFlush();
  PendingFlush(PendingFlush&& o) noexcept;
  PendingFlush& operator=(PendingFlush&& o) noexcept;
  PendingFlush(const PendingFlush&) = delete;
  PendingFlush& operator=(const PendingFlush&) = delete;
  base::Error Flush();

 private:
  int file_ = -1, dir_ = -1;
  std::string shown_;
};

// WriteFileAt whose flush to disk comes after the rename and is left to the
// result: the file is whole in place when this returns, so a reader that
// needs only its content (a server's configuration test) need not wait for
// the disk. The write counts as done only once the flush has succeeded.
base::Result<PendingFlush> WriteFileAtFlushLater(const Dir& dir, const std::string& name, std::string_view content,
                                                mode_t mode, uid_t uid = kKeepUID, gid_t gid = kKeepGID);
// Creates name only when nothing of that name exists; false when it existed.
base::Result<bool> CreateFileAt(const Dir& dir, const std::string& name, std::string_view content, mode_t mode,
                                uid_t uid = kKeepUID, gid_t gid = kKeepGID);

// Makes name inside dir a file that root may later open by its name (a
// server's log): an existing regular file with no second name that the
// distrusted user does not own is kept with its content; anything else in
// its place (a link, a pipe, a hard link, a file of that user's) is replaced
// by an empty file, never followed. Owner and mode are then set on it.
base::Error EnsureFileAt(const Dir& dir, const std::string& name, mode_t mode, uid_t uid, gid_t gid,
                         uid_t distrusted);

// Owner and mode of an existing entry that is not a link.
base::Error ChownAt(const Dir& dir, const std::string& name, uid_t uid, gid_t gid);
base::Error ChmodAt(const Dir& dir, const std::string& name, mode_t mode);
// Sets dir's access ACL to the owner, group and other bits of its mode plus
// search permission for one more user, replacing any ACL it had: that user
// may open entries by name but not list, create or remove them. False when
// the file system keeps no ACLs.
base::Result<bool> GrantSearch(const Dir& dir, uid_t uid);

// Owner of dir itself and of everything below it; links are left alone and
// never followed.
base::Error ChownTree(const Dir& dir, uid_t uid, gid_t gid);

// Removes name inside dir and, for a folder, everything below it, opening
// each folder without following links; what cannot go stays.
void RemoveTreeAt(const Dir& dir, const std::string& name);

base::Result<std::string> ReadFileAt(const Dir& dir, const std::string& name, size_t maxBytes);
bool ExistsAt(const Dir& dir, const std::string& name);
// The names inside dir but "." and ".."; none when it cannot be read.
std::vector<std::string> NamesAt(const Dir& dir);

// A random suffix for temporary names.
std::string RandomSuffix();

}  // namespace base::nofollow
