// The one tree walk of the helper: depth first, a folder before its
// content, names in byte order, links visited as entries of their own and
// never entered. It holds the descriptor of every folder it is in, so a
// folder renamed or swapped for a link meanwhile cannot redirect it.
#pragma once

#include <sys/stat.h>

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
};

struct WalkStep {
  bool enter = true;  // a folder's content is walked
  bool stop = false;  // the walk ends after this entry
  int childCtx = -1;  // handed to the entries inside; the walk closes it afterwards
};

using Visit = std::function<base::Error(const WalkItem&, WalkStep&)>;
// A folder whose content cannot be read: an error ends the walk, nothing
// skips the content.
using FolderFailure = std::function<base::Error(const WalkItem&, int err)>;

base::Error walk(const Entry& start, int startCtx, const Visit& visit, const FolderFailure& failed);

}  // namespace hostagent::fm
