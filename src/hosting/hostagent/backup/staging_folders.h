// The folders of a restore's staging tree on the way to the last one asked
// for, kept open: the members of one folder follow each other in an
// archive, so most of them need no lookup at all. Each folder is opened
// below the one before without following links. A folder once made stays a
// folder for the whole restore (the staging folder is root's, and no member
// replaces a folder), so a held one is the one a fresh walk would find.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace base::nofollow {
class Dir;
}

namespace hostagent {

using SharedDir = std::shared_ptr<const base::nofollow::Dir>;

// A folder of the staging tree, or null: without an error when a link or
// something other than a folder stands on the way.
struct FolderAt {
  SharedDir dir;
  base::Error err;
};

class StagingFolders {
 public:
  explicit StagingFolders(SharedDir root);

  // The folder rel ("" for the root; clean and relative), missing folders
  // made with mode 0750; shown names the root in messages. Before a folder
  // is made or opened, settle(its path) lets an earlier member at that path
  // finish.
  FolderAt at(const std::string& rel, const std::string& shown, const std::function<void(const std::string&)>& settle);

 private:
  struct Open {
    std::string rel;
    SharedDir dir;
  };
  std::vector<Open> open_;  // the root first
};

}  // namespace hostagent
