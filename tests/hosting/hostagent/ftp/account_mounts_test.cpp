// Which fstab lines are accounts' mounts, and what root finds at an
// account's folder when it walks there without following any link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/nofollow.h"
#include "hosting/hostagent/ftp/account_mounts.h"
#include "support/testenv.h"

namespace hostagent {
namespace {

TEST(AccountMounts, EveryAccountLineWithAPlainFolderAndPoint) {
  struct Case {
    std::string line;
    std::string account;  // empty: not an account's mount
  } cases[] = {
      {"/var/www/a.test/public/shop /srv/kovra-ftp/f_shop/shop none bind,noauto,nofail 0 0 # kovra-ftp", "f_shop"},
      // The whole site, and a line of an earlier build.
      {"/var/www/a.test /srv/kovra-ftp/f_all/a.test none bind,noauto,nofail 0 0 # kovra-ftp", "f_all"},
      {"/srv/www/b.test/x\\040y /srv/kovra-ftp/f_b/x\\040y none bind,nofail 0 0 # kovra-ftp", "f_b"},
      // Folders that are no plain absolute path.
      {"var/www/a.test/public /srv/kovra-ftp/f_a/public none bind,noauto 0 0 # kovra-ftp", ""},
      {"/var/www/a.test/../../etc /srv/kovra-ftp/f_a/etc none bind,noauto 0 0 # kovra-ftp", ""},
      {"/var/www/./a.test /srv/kovra-ftp/f_a/a.test none bind,noauto 0 0 # kovra-ftp", ""},
      {"/ /srv/kovra-ftp/f_a/root none bind,noauto 0 0 # kovra-ftp", ""},
      // Mount points anywhere but one level inside an account's home.
      {"/var/www/a.test/public /srv/kovra-ftp/f_a none bind,noauto 0 0 # kovra-ftp", ""},
      {"/var/www/a.test/public /srv/kovra-ftp/root/public none bind,noauto 0 0 # kovra-ftp", ""},
      {"/var/www/a.test/public /etc/public none bind,noauto 0 0 # kovra-ftp", ""},
      // Not the panel's.
      {"/var/www/a.test/public /srv/kovra-ftp/f_a/public none bind 0 0", ""},
  };
  for (const auto& c : cases) {
    const std::vector<AccountMount> got = accountMounts(c.line + "\n");
    if (c.account.empty()) {
      EXPECT_TRUE(got.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.line;
    EXPECT_EQ(got[0].account, c.account) << c.line;
  }
  const auto got = accountMounts("/srv/www/b.test/x\\040y /srv/kovra-ftp/f_b/x\\040y none bind,nofail 0 0 # kovra-ftp");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, "/srv/www/b.test/x y");
  EXPECT_EQ(got[0].point, "/srv/kovra-ftp/f_b/x y");
}

TEST(AccountMounts, AFolderIsReachedOnlyWithoutLinks) {
  testenv::TempDir tmp;
  const std::string site = tmp.sub("a.test");
  ASSERT_FALSE(base::MkdirAll(site + "/public/bilder", 0755));
  ASSERT_FALSE(base::MkdirAll(site + "/public/echt", 0755));
  testenv::WriteText(site + "/public/datei", "x");
  // A site user's links: out of the site, and one that stays inside it.
  ASSERT_EQ(::symlink("/etc", (site + "/public/raus").c_str()), 0);
  ASSERT_EQ(::symlink("echt", (site + "/public/drinnen").c_str()), 0);
  ASSERT_EQ(::symlink("public", (site + "/oeffentlich").c_str()), 0);
  auto from = base::nofollow::OpenTrusted(site);
  ASSERT_FALSE(from.err) << from.err.text();
  using M = FolderNow::Missing;
  struct Case {
    std::string rel;
    M missing;
    std::string where;
  } cases[] = {
      {"public/bilder", M::no, "public/bilder"},
      {"public/raus", M::link, "public/raus"},
      {"public/drinnen", M::link, "public/drinnen"},
      {"oeffentlich/bilder", M::link, "oeffentlich"},
      {"public/weg/bilder", M::gone, "public/weg"},
      {"public/datei", M::notFolder, "public/datei"},
      {"public/datei/x", M::notFolder, "public/datei"},
  };
  for (const auto& c : cases) {
    const FolderNow now = openFolderNow(from.value, c.rel);
    EXPECT_FALSE(now.err) << c.rel << ": " << now.err.text();
    EXPECT_EQ(now.missing, c.missing) << c.rel;
    EXPECT_EQ(now.dir.valid(), c.missing == M::no) << c.rel;
    EXPECT_EQ(now.where, c.where) << c.rel;
  }
  // What is opened is the folder itself.
  const FolderNow now = openFolderNow(from.value, "public/bilder");
  struct stat opened, named;
  ASSERT_EQ(::fstat(now.dir.fd(), &opened), 0);
  ASSERT_EQ(::stat((site + "/public/bilder").c_str(), &named), 0);
  EXPECT_EQ(opened.st_ino, named.st_ino);
}

}  // namespace
}  // namespace hostagent
