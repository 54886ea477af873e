/*
 * Connects the helper's callback style of tree walk to the visitor interface of base::tree. walk()
 * wraps both callbacks in an Adapter, which hands each entry on as a WalkItem and copies the
 * callback's decisions back into the walker's step. The two text functions serve callers that
 * limit the depth themselves.
 */
#include "hosting/hostagent/files/fm_walk.h"

#include <fmt/format.h>

#include "base/tree_walk.h"

namespace hostagent::fm {
namespace {

class Adapter : public base::tree::Visitor {
 public:
  Adapter(const Visit& visit, const FolderFailure& failed) : visit_(visit), failed_(failed) {}

  base::Error visit(const base::tree::Entry& e, base::tree::Step& step) override {
    WalkStep s;
    base::Error err = visit_(WalkItem{e.dir, e.name, e.rel, e.st, e.mirror, e.depth}, s);
    step.enter = s.enter;
    step.stop = s.stop;
    step.mirror = s.childCtx;
    return err;
  }

  base::Error unreadable(const base::tree::Entry& e, int err) override {
    return failed_(WalkItem{e.dir, e.name, e.rel, e.st, e.mirror, e.depth}, err);
  }

 private:
  // References only: the callbacks must outlive the adapter, which holds because it is a local of
  // walk().
  const Visit& visit_;
  const FolderFailure& failed_;
};

}  // namespace

std::string tooDeepText(const std::string& folder) {
  return fmt::format("Ordner zu tief verschachtelt (mehr als {} Ebenen): {}", kMaxDepth, base::tree::Shorten(folder));
}

std::string holderOf(const std::string& startPath, const WalkItem& it) {
  std::string path = startPath;
  if (it.depth > 1) {
    if (!path.empty()) path += "/";
    // Cuts the name and its slash off rel: "a/b/c" with the name "c" keeps 5 - 1 - 1 = 3
    // characters, "a/b". At depth 1 the holder is the start itself.
    path.append(it.rel, 0, it.rel.size() - it.name.size() - 1);
  }
  return path;
}

base::Error walk(const Entry& start, int startCtx, const Visit& visit, const FolderFailure& failed) {
  Adapter a(visit, failed);
  return base::tree::Walk(start.dir.get(), start.name, a, {}, startCtx);
}

}  // namespace hostagent::fm
