/*
 * Translates uids to names through a map filled from a passwd file, which is read on a miss and
 * only when its stat data changed.
 */
#include "stats/users.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"

namespace stats {

UserNames::UserNames(std::string passwdPath) : path_(std::move(passwdPath)) {}

void UserNames::reloadIfChanged() {
  struct stat st;
  Stamp now;
  if (::stat(path_.c_str(), &st) == 0) {
    now = Stamp{st.st_dev, st.st_ino, st.st_size, static_cast<long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec)};
  }
  // A file that cannot be examined leaves the default Stamp, whose size of -1 no existing file
  // has.
  if (now == read_) return;
  // Noted before the read, so a change made after the stat shows up as a new stamp on a later
  // miss.
  read_ = now;
  names_.clear();
  auto content = base::ReadFile(path_);
  if (content.err) return;
  for (const std::string& line : base::Split(content.value, "\n")) {
    auto fields = base::Split(line, ":");
    if (fields.size() < 3) continue;
    names_.emplace(fields[2], fields[0]);  // the first line of a uid wins
  }
}

std::string UserNames::Name(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = names_.find(uid);
  if (it != names_.end()) return it->second;
  reloadIfChanged();
  it = names_.find(uid);
  return it != names_.end() ? it->second : uid;
}

UserNames& SystemUsers() {
  static UserNames users("/etc/passwd");
  return users;
}

}  // namespace stats
