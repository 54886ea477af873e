// The tree walk of the helper and of the backup (base::tree::Walk): depth
// first, a folder before its content, names in byte order, links visited as
// entries of their own and never entered, any depth with bounded memory and
// descriptors.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include <functional>
#include <string>

#include "base/error.h"
#include "hosting/hostagent/files/fm_site.h"

namespace hostagent::fm {

struct WalkItem {
  int dir;                  // the folder holding the entry
  const std::string& name;  // its name there
  const std::string& rel;   // its path below the start ("" for the start)
  const struct stat* st;    // null when its details could not be read
  int ctx;                  // what the visit of the holding folder handed down
  size_t depth;             // 0 for the start
};

// Operations whose results name every entry by its whole path (archives,
// search hits, a copy's target) go no deeper than this below their start:
// such names grow with the depth, and so the work grows with its square,
// while no site has a reason for more levels.
inline constexpr size_t kMaxDepth = 1024;

// "Ordner zu tief verschachtelt (mehr als 1024 Ebenen): <folder>"
std::string tooDeepText(const std::string& folder);
// The path of the folder holding an entry, given the path of the walk's start.
std::string holderOf(const std::string& startPath, const WalkItem& it);

struct WalkStep {
  bool enter = true;  // a folder's content is walked
  bool stop = false;  // the walk ends after this entry
  int childCtx = -1;  // a folder handed to the entries inside; the walk closes it afterwards
};

using Visit = std::function<base::Error(const WalkItem&, WalkStep&)>;
// A folder whose content cannot be read: an error ends the walk, nothing
// skips the content.
using FolderFailure = std::function<base::Error(const WalkItem&, int err)>;

base::Error walk(const Entry& start, int startCtx, const Visit& visit, const FolderFailure& failed);

}  // namespace hostagent::fm
