// Which of the panel's fstab lines a restore of one site binds anew: those
// of folders strictly below that site, mounted in an account's home.
#include <gtest/gtest.h>

#include "hosting/hostagent/ftp/account_rebind.h"

namespace hostagent {
namespace {

TEST(AccountRebind, TheLinesOfFoldersBelowTheSite) {
  const std::string site = "/var/www/a.test";
  struct Case {
    std::string line;
    std::string account, folder, point;  // empty account: not picked
  } cases[] = {
      {"/var/www/a.test/public/shop /srv/kovra-ftp/f_shop/shop none bind,nofail 0 0 # kovra-ftp", "f_shop",
       "public/shop", "/srv/kovra-ftp/f_shop/shop"},
      {"/var/www/a.test/public /srv/kovra-ftp/f_pub/public none bind,nofail 0 0 # kovra-ftp", "f_pub", "public",
       "/srv/kovra-ftp/f_pub/public"},
      {"/var/www/a.test/mein\\040ordner/x /srv/kovra-ftp/f_x/x none bind,nofail 0 0 # kovra-ftp", "f_x",
       "mein ordner/x", "/srv/kovra-ftp/f_x/x"},
      // The whole site: its folder stays where it is.
      {"/var/www/a.test /srv/kovra-ftp/f_all/a.test none bind,nofail 0 0 # kovra-ftp", "", "", ""},
      // Another site, also one whose name begins like this one's.
      {"/var/www/a.test.de/public /srv/kovra-ftp/f_de/public none bind,nofail 0 0 # kovra-ftp", "", "", ""},
      {"/var/www/b.test/public /srv/kovra-ftp/f_b/public none bind,nofail 0 0 # kovra-ftp", "", "", ""},
      // Not the panel's line.
      {"/var/www/a.test/public /mnt/public none bind 0 0", "", "", ""},
      // Mount points anywhere but one level inside an account's home.
      {"/var/www/a.test/public /srv/kovra-ftp/f_a none bind,nofail 0 0 # kovra-ftp", "", "", ""},
      {"/var/www/a.test/public /srv/kovra-ftp/f_a/x/public none bind,nofail 0 0 # kovra-ftp", "", "", ""},
      {"/var/www/a.test/public /srv/kovra-ftp/root/public none bind,nofail 0 0 # kovra-ftp", "", "", ""},
      {"/var/www/a.test/public /etc/public none bind,nofail 0 0 # kovra-ftp", "", "", ""},
      {"/var/www/a.test/public /srv/kovra-ftp/f_a/.. none bind,nofail 0 0 # kovra-ftp", "", "", ""},
      // Folders that do not name a plain path below the site.
      {"/var/www/a.test/../b.test/public /srv/kovra-ftp/f_a/public none bind,nofail 0 0 # kovra-ftp", "", "", ""},
      {"/var/www/a.test//public /srv/kovra-ftp/f_a/public none bind,nofail 0 0 # kovra-ftp", "", "", ""},
      {"/var/www/a.test/ /srv/kovra-ftp/f_a/a.test none bind,nofail 0 0 # kovra-ftp", "", "", ""},
  };
  for (const auto& c : cases) {
    const std::vector<BoundFolder> got = boundBelow(c.line + "\n", site);
    if (c.account.empty()) {
      EXPECT_TRUE(got.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.line;
    EXPECT_EQ(got[0].account, c.account) << c.line;
    EXPECT_EQ(got[0].folder, c.folder) << c.line;
    EXPECT_EQ(got[0].point, c.point) << c.line;
  }
}

TEST(AccountRebind, EveryAccountOfTheSiteInFstabOrder) {
  const std::string text =
      "UUID=1 / ext4 defaults 0 1\n"
      "/var/www/a.test/public/b /srv/kovra-ftp/f_b/b none bind,nofail 0 0 # kovra-ftp\n"
      "/var/www/b.test/public /srv/kovra-ftp/f_other/public none bind,nofail 0 0 # kovra-ftp\n"
      "/var/www/a.test/private/a /srv/kovra-ftp/f_a/a none bind,nofail 0 0 # kovra-ftp\n";
  // A site folder given with a trailing slash is the same folder.
  const std::vector<BoundFolder> got = boundBelow(text, "/var/www/a.test/");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].account, "f_b");
  EXPECT_EQ(got[0].folder, "public/b");
  EXPECT_EQ(got[1].account, "f_a");
  EXPECT_EQ(got[1].folder, "private/a");
  EXPECT_TRUE(boundBelow(text, "/").empty());
}

}  // namespace
}  // namespace hostagent
