// A chain of nested folders, each named "d", made and removed through
// descriptors: paths that deep are longer than any path call accepts, and
// the tree is gone again when the test ends, also after a failed assertion.
#pragma once

#include <cstddef>
#include <string>

namespace testenv {

struct DeepTreeSpec {
  size_t levels = 0;      // folders below the top one
  std::string leaf = "";  // content of the file "leaf" in the deepest folder (none when empty)
  bool siblings = false;  // an empty file "z" beside every "d", walked after its folder
};

class DeepTree {
 public:
  // Makes parent/name and the chain below it; fails the test when it cannot.
  DeepTree(const std::string& parent, const std::string& name, const DeepTreeSpec& spec);
  ~DeepTree();
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;
  bool made() const { return made_; }

 private:
  std::string parent_;
  std::string name_;
  bool made_ = false;
};

// Where deep trees are best made: a memory file system when there is one,
// since removing folders one by one on a journaling disk takes long.
std::string DeepTreeParent();

// Open descriptors of this process.
size_t OpenDescriptors();

}  // namespace testenv
