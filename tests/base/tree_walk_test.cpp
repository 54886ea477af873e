// The tree walk at depths no recursion survives: every level visited and
// left, descriptors bounded, and a folder moved away while the walk is
// deeper is given up instead of followed to where it went.
#include "base/tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "base/nofollow.h"
#include "support/deep_tree.h"
#include "support/testenv.h"

namespace {

namespace tree = base::tree;

struct Recorder : tree::Visitor {
  std::function<void(const tree::Entry&)> onVisit = [](const tree::Entry&) {};
  size_t visits = 0, leaves = 0, deepest = 0, maxOpen = 0;
  std::vector<std::pair<size_t, int>> unreadables;
  std::vector<std::string> names;

  base::Error visit(const tree::Entry& e, tree::Step&) override {
    ++visits;
    if (e.depth > deepest) {
      deepest = e.depth;
      if (e.depth % 997 == 0) maxOpen = std::max(maxOpen, testenv::OpenDescriptors());
    }
    if (e.name != "d") names.push_back(e.rel);
    onVisit(e);
    return {};
  }
  base::Error leave(const tree::Entry&) override {
    ++leaves;
    return {};
  }
  base::Error unreadable(const tree::Entry& e, int err) override {
    unreadables.emplace_back(e.depth, err);
    return {};
  }
};

TEST(TreeWalk, HundredThousandLevelsWithSiblingsStayWithinTheDescriptorBudget) {
  testenv::TempDir dir(testenv::DeepTreeParent());
  constexpr size_t kLevels = 100000;
  testenv::DeepTree deep(dir.path(), "top", {.levels = kLevels, .leaf = "x", .siblings = true});
  ASSERT_TRUE(deep.made());
  base::nofollow::Dir parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const size_t before = testenv::OpenDescriptors();
  Recorder r;
  ASSERT_FALSE(tree::Walk(parent.fd(), "top", r, {.paths = false}));
  // top, then per level its "d" and "z", then the leaf.
  EXPECT_EQ(r.visits, 1 + 2 * kLevels + 1);
  EXPECT_EQ(r.leaves, kLevels + 1);
  EXPECT_EQ(r.deepest, kLevels + 1);
  EXPECT_TRUE(r.unreadables.empty());
  // Every "z" is visited after the folder beside it, so every level was
  // reopened on the way back; at most the budget was open at a time.
  EXPECT_EQ(r.names.size(), 1 + kLevels + 1);
  EXPECT_LE(r.maxOpen, before + 2 * tree::kOpenFolders + 4);
  EXPECT_EQ(testenv::OpenDescriptors(), before);
}

TEST(TreeWalk, PathsAreKeptForTheCurrentEntry) {
  testenv::TempDir dir(testenv::DeepTreeParent());
  testenv::DeepTree deep(dir.path(), "top", {.levels = 300, .leaf = "x", .siblings = true});
  base::nofollow::Dir parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Recorder r;
  ASSERT_FALSE(tree::Walk(parent.fd(), "top", r));
  std::string chain;
  for (int i = 0; i < 300; ++i) chain += "d/";
  ASSERT_EQ(r.names.size(), 301u + 1);
  EXPECT_EQ(r.names[0], "");
  EXPECT_EQ(r.names[1], chain + "leaf");
  EXPECT_EQ(r.names[2], chain.substr(0, 2 * 299) + "z");  // the deepest "z", after the leaf
  EXPECT_EQ(r.names.back(), "z");
}

TEST(TreeWalk, AFolderMovedAwayWhileTheWalkIsDeeperIsGivenUp) {
  testenv::TempDir dir(testenv::DeepTreeParent());
  testenv::DeepTree deep(dir.path(), "top", {.levels = 200, .siblings = true});
  ASSERT_EQ(::mkdir(dir.sub("elsewhere").c_str(), 0755), 0);
  testenv::WriteText(dir.sub("elsewhere/z"), "");
  struct stat planted;
  ASSERT_EQ(::stat(dir.sub("elsewhere/z").c_str(), &planted), 0);
  std::string level50 = dir.sub("top");
  for (int i = 0; i < 50; ++i) level50 += "/d";
  base::nofollow::Dir parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Recorder r;
  bool moved = false, strayed = false;
  std::vector<size_t> zDepths;
  r.onVisit = [&](const tree::Entry& e) {
    // Deep enough that level 49 is closed: its reopening through ".."
    // of level 50 would now land in "elsewhere".
    if (!moved && e.depth == 150) {
      ASSERT_EQ(::rename(level50.c_str(), dir.sub("elsewhere/d").c_str()), 0);
      moved = true;
    }
    if (e.st && e.st->st_ino == planted.st_ino && e.st->st_dev == planted.st_dev) strayed = true;
    if (e.name == "z") zDepths.push_back(e.depth);
  };
  ASSERT_FALSE(tree::Walk(parent.fd(), "top", r));
  ASSERT_TRUE(moved);
  EXPECT_FALSE(strayed);
  ASSERT_EQ(r.unreadables.size(), 1u);
  EXPECT_EQ(r.unreadables[0].first, 49u);
  EXPECT_EQ(r.unreadables[0].second, ESTALE);
  // Below the moved folder everything was walked; the folders between it
  // and those kept open near the start are given up; from there the walk
  // goes on.
  std::vector<size_t> expected;
  for (size_t d = 200; d >= 51; --d) expected.push_back(d);
  for (size_t d = tree::kOpenFolders / 2; d >= 1; --d) expected.push_back(d);
  EXPECT_EQ(zDepths, expected);
  base::nofollow::Dir away(::open(dir.sub("elsewhere").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  base::nofollow::RemoveTreeAt(away, "d");
}

TEST(TreeWalk, RemoveTreeAtRemovesAHundredThousandLevels) {
  testenv::TempDir dir(testenv::DeepTreeParent());
  {
    testenv::DeepTree deep(dir.path(), "top", {.levels = 100000, .leaf = "x"});
    ASSERT_TRUE(deep.made());
    base::nofollow::Dir parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    base::nofollow::RemoveTreeAt(parent, "top");
    struct stat st;
    EXPECT_NE(::stat(dir.sub("top").c_str(), &st), 0);
  }
}

TEST(TreeWalk, ShortenKeepsStartAndEndWithoutSplittingCharacters) {
  EXPECT_EQ(tree::Shorten("public/a", 160), "public/a");
  const std::string longPath = "public/" + std::string(300, 'a') + "/ende";
  const std::string s = tree::Shorten(longPath, 40);
  EXPECT_EQ(s, "public/" + std::string(13, 'a') + "…" + std::string(15, 'a') + "/ende");
  // ä is two bytes; a cut inside one moves to its edge.
  const std::string umlauts = std::string(10, 'a') + "ää" + std::string(20, 'b');
  EXPECT_EQ(tree::Shorten(umlauts, 26), std::string(10, 'a') + "ä…" + std::string(13, 'b'));
}

}  // namespace
