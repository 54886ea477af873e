// The one way this program walks a folder tree: iteratively, so no depth of
// nesting can exhaust the stack, with a bounded number of open descriptors
// and without building a path per level. Depth first, a folder before its
// content, names in byte order; links are visited as entries of their own
// and never entered, and every folder is opened relative to its parent with
// O_NOFOLLOW, so a folder swapped for a link meanwhile cannot redirect it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::tree {

// Folders whose descriptors stay open at the same time. Deeper than this,
// the walk closes the descriptors of the folders it is farthest from and
// reopens each one as ".." of its child when it gets back to it, accepting
// it only when device and inode are those seen on the way down.
inline constexpr size_t kOpenFolders = 64;

struct Entry {
  int dir;                  // the open folder holding the entry
  const std::string& name;  // its name there
  const std::string& rel;   // its path below the start ("" for the start); kept only with Options::paths
  const struct stat* st;    // null when its details could not be read
  size_t depth;             // 0 for the start, 1 for what is directly inside it
  int mirror;               // the mirror folder of the holding folder (see Step::mirror), or -1
};

struct Step {
  bool enter = true;  // a folder's content is walked
  bool stop = false;  // the walk ends after this entry
  // A folder of the caller's that goes along with this folder (a copy's
  // target): handed to the entries inside as Entry::mirror, closed by the
  // walk, and closed and reopened like the folder itself.
  int mirror = -1;
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Every entry, the start included. An error ends the walk.
  virtual base::Error visit(const Entry& e, Step& step) = 0;
  // A folder whose content was walked, after its content (dir still holds it).
  virtual base::Error leave(const Entry&) { return {}; }
  // A folder that was to be entered but cannot be opened or listed, or that
  // was replaced while the walk was away from it. An error ends the walk;
  // otherwise its content is skipped (leave is not called for it).
  virtual base::Error unreadable(const Entry&, int /*err*/) { return {}; }
};

struct Options {
  bool paths = true;   // keep Entry::rel
  bool sorted = true;  // names in byte order (otherwise in the folder's own order)
};

// Walks from name inside the open folder dir; mirror is handed to the start
// as its Entry::mirror (not closed by the walk).
base::Error Walk(int dir, const std::string& name, Visitor& v, Options opt = {}, int mirror = -1);

// A path for a message: long ones keep their start and their end.
std::string Shorten(std::string_view path, size_t max = 160);

}  // namespace base::tree
