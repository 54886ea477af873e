// What apt and dpkg say about PHP versions, read from output recorded on a
// Debian 12 server, and what a purge leaves in /etc/php.
#include "hosting/hostagent/php/php_packages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "agent/system/apt.h"
#include "base/files.h"
#include "hosting/hostagent/php/php_testdata.h"
#include "support/testenv.h"

namespace {

using php_test::recorded;

// Feeds recorded and hand-written tool output to the parsers for offered versions and package
// names, then runs pruneLeftovers on a real directory tree. The parsers work on text alone, so a
// case is a string and the list expected from it. The pruning test builds its tree in a temporary
// directory, because it deals with real links and files. Its second pass depends on the first: it
// starts from what the first one left behind.
TEST(PHPPackages, OfferedVersionsFromAptCache) {
  EXPECT_EQ(hostagent::parseAvailablePHP(recorded("apt-cache-search-fpm.txt")), (std::vector<std::string>{"8.2"}));
  // A line counts when it starts with the package name and a blank or tab follows "-fpm". So
  // "php8.3-fpm\tTab" gives 8.3, while "php8.2-fpm-dbgsym", an indented line and a name that ends
  // its line give nothing.
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> want;
  } cases[] = {
      {"ascending by value", "php8.4-fpm - x\nphp7.4-fpm - y\nphp8.0-fpm - z\n", {"7.4", "8.0", "8.4"}},
      {"below 7.4 dropped", "php7.3-fpm - alt\nphp5.6-fpm - älter\nphp7.4-fpm - gut\n", {"7.4"}},
      {"no blank right after -fpm", "php8.2-fpm-dbgsym - debug symbols\nphp8.3-fpm\tTab\n", {"8.3"}},
      {"a name that only starts a line", " php8.2-fpm - eingerückt\nphp8.2-fpm\n", {}},
      {"duplicates collapse", "php8.3-fpm - a\nphp8.3-fpm - b\n", {"8.3"}},
      {"nothing offered", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hostagent::parseAvailablePHP(c.output), c.want) << c.name;
  EXPECT_TRUE(hostagent::versionLess("7.4", "8.0"));
  // The order is strict, as std::sort demands: a version is not less than itself. Below, 9.0
  // against 8.5 shows that the major number decides before the minor one.
  EXPECT_FALSE(hostagent::versionLess("8.3", "8.3"));
  EXPECT_FALSE(hostagent::versionLess("9.0", "8.5"));
}

TEST(PHPPackages, PackageNamesFromDpkgQuery) {
  const auto names = hostagent::parsePackageNames(recorded("dpkg-query-php8.2.txt"));
  ASSERT_EQ(names.size(), 23u);
  EXPECT_EQ(names.front(), "php8.2-calendar");
  EXPECT_EQ(names.back(), "php8.2-tokenizer");
  EXPECT_NE(std::find(names.begin(), names.end(), "php8.2-fpm"), names.end());
  EXPECT_TRUE(hostagent::parsePackageNames("").empty());
  // Blanks, tabs and newlines all separate, and a run of them counts once, so no empty names
  // appear.
  EXPECT_EQ(hostagent::parsePackageNames(" a\tb\n\nc "), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(PHPPackages, ThirteenPackagesMakeAVersion) {
  const auto& p = hostagent::phpPackages();
  EXPECT_EQ(p, (std::vector<std::string>{"fpm", "cli", "common", "mysql", "curl", "gd", "mbstring", "xml", "zip", "intl",
                                         "bcmath", "soap", "opcache"}));
  EXPECT_EQ(agent::aptEnv(), (std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C"}));
}

TEST(PHPPackages, PurgeLeftoversGoOwnFilesStay) {
  testenv::TempDir dir;
  const std::string tree = dir.sub("8.3");
  // Parents stand before their children, because mkdir creates one level at a time.
  for (const char* d : {"8.3", "8.3/fpm", "8.3/fpm/conf.d", "8.3/fpm/pool.d", "8.3/cli", "8.3/cli/conf.d", "8.3/mods"}) {
    ASSERT_EQ(::mkdir(dir.sub(d).c_str(), 0755), 0);
  }
  // Links into mods-available whose targets the purge took, one that still
  // resolves, and a file of the administrator's.
  ASSERT_EQ(::symlink("../../mods/gone.ini", dir.sub("8.3/fpm/conf.d/20-gone.ini").c_str()), 0);
  ASSERT_EQ(::symlink("../../mods/gone.ini", dir.sub("8.3/cli/conf.d/20-gone.ini").c_str()), 0);
  testenv::WriteText(dir.sub("8.3/mods/kept.ini"), "extension=kept\n");
  // Relative targets are resolved from the link's own directory: 8.3/fpm/conf.d/../../mods is
  // 8.3/mods.
  ASSERT_EQ(::symlink("../../mods/kept.ini", dir.sub("8.3/fpm/conf.d/20-kept.ini").c_str()), 0);
  testenv::WriteText(dir.sub("outside.ini"), "bleibt\n");
  ASSERT_EQ(::symlink(dir.sub("outside.ini").c_str(), dir.sub("8.3/cli/conf.d/30-outside.ini").c_str()), 0);

  // Dangling links and empty directories go, and the paths that stay are returned. 8.3/mods
  // survives because kept.ini is in it; the empty pool.d does not.
  auto left = hostagent::pruneLeftovers(tree);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{dir.sub("8.3/cli/conf.d/30-outside.ini"),
                                            dir.sub("8.3/fpm/conf.d/20-kept.ini"), dir.sub("8.3/mods/kept.ini")}));
  EXPECT_FALSE(base::FileExists(dir.sub("8.3/fpm/pool.d")));
  struct stat st;
  // lstat looks at the link itself. A plain stat would fail on a dangling link even if it were
  // still there.
  EXPECT_NE(::lstat(dir.sub("8.3/fpm/conf.d/20-gone.ini").c_str(), &st), 0);
  EXPECT_EQ(testenv::ReadText(dir.sub("outside.ini")), "bleibt\n") << "a link is never followed";

  // Once the administrator's files are gone too, nothing stays.
  ::unlink(dir.sub("8.3/mods/kept.ini").c_str());
  ::unlink(dir.sub("8.3/cli/conf.d/30-outside.ini").c_str());
  // With kept.ini unlinked, 20-kept.ini dangles and goes in this pass too; the emptied directories
  // follow, up to the root of the tree.
  EXPECT_TRUE(hostagent::pruneLeftovers(tree).empty());
  EXPECT_FALSE(base::FileExists(tree));
  EXPECT_TRUE(hostagent::pruneLeftovers(dir.sub("fehlt")).empty());
}

}  // namespace
