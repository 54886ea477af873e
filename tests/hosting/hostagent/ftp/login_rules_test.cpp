// The rules of the FTP and SFTP logins, the FTPS allow-list and the fstab
// lines of the extra accounts: the texts that reach chpasswd, vsftpd and
// the system's mount table.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "hosting/hostagent/ftp/fstab.h"
#include "hosting/hostagent/ftp/ftp_users.h"
#include "hosting/hostagent/ftp/login_rules.h"
#include "support/testenv.h"

namespace hostagent {
namespace {

TEST(LoginRules, AccountNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"f_a", true},
      {"f_" + std::string(23, 'b'), true},
      {"f_" + std::string(24, 'b'), false},
      {"f_shop_2", true},
      {"F_abc", false},
      {"g_abc", false},
      {"f_", false},
      {"f_ab-c", false},
      {"f_Abc", false},
      {"fabc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidAccountName(c.name), c.ok) << c.name;
}

TEST(LoginRules, Passwords) {
  const std::string length = "Passwort muss 10–128 Zeichen haben";
  const std::string chars = "Passwort enthält ungültige Zeichen";
  struct Case {
    std::string password;
    std::string err;
  } cases[] = {
      {std::string(9, 'x'), length},
      {std::string(10, 'x'), ""},
      {std::string(128, 'x'), ""},
      {std::string(129, 'x'), length},
      {"äöüßé", ""},  // ten bytes in five letters
      {"äöüß", length},
      {"mit\ttabulator", chars},
      {"mit\x7f" "entfernen", chars},
      {"zeilen\numbruch", chars},
      {"doppel:punkt!", "Passwort darf keinen Doppelpunkt enthalten"},
      {"kein-utf8-\xff\xfe-ok", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(checkLoginPassword(c.password).text(), c.err) << c.password;
}

TEST(FTPAllowList, RewritesSortedAndUnique) {
  EXPECT_EQ(allowListWith("  f_beta \n\nf_alpha\nf_beta\n", "f_gamma", false), "f_alpha\nf_beta\n");
  EXPECT_EQ(allowListWith("f_beta\n", "f_alpha", true), "f_alpha\nf_beta\n");
  EXPECT_EQ(allowListWith("f_beta\n", "f_beta", true), "f_beta\n");
  EXPECT_EQ(allowListWith("f_beta\n", "f_beta", false), "\n");
  EXPECT_EQ(allowListWith("", "w_a_test", true), "w_a_test\n");
  // Byte order: upper case and digits before lower case.
  EXPECT_EQ(allowListWith("b\na\n", "B", true), "B\na\nb\n");
}

TEST(Fstab, LinesEscapeWhatFstabSplitsOn) {
  auto plain = fstabLine("/var/www/a.test/public", "/srv/kovra-ftp/f_a/public");
  ASSERT_FALSE(plain.err);
  // noauto: mount -a at boot would follow the links on the path.
  EXPECT_EQ(plain.value, "/var/www/a.test/public /srv/kovra-ftp/f_a/public none bind,noauto,nofail 0 0 # kovra-ftp");
  auto odd = fstabLine("/var/www/a.test/mein ordner\t\\x", "/srv/kovra-ftp/f_a/mein ordner\t\\x");
  ASSERT_FALSE(odd.err);
  EXPECT_EQ(odd.value,
            "/var/www/a.test/mein\\040ordner\\011\\134x /srv/kovra-ftp/f_a/mein\\040ordner\\011\\134x "
            "none bind,noauto,nofail 0 0 # kovra-ftp");
}

TEST(Fstab, AFolderWithALineFeedCannotAddAMountLine) {
  // A resolved path is not bound by the folder rule: a link target could
  // carry a line feed and, unescaped, a mount line of its own.
  auto injected = fstabLine("/var/www/a.test/x\n/dev/sda1 /mnt ext4 defaults 0 0", "/srv/kovra-ftp/f_a/x");
  ASSERT_TRUE(injected.err);
  EXPECT_NE(injected.err.text().find("Zeilenumbruch"), std::string::npos) << injected.err.text();
  EXPECT_TRUE(fstabLine("/var/www/a.test/x", "/srv/kovra-ftp/f_a/x\n").err);
  EXPECT_EQ(fstabEscape("a\nb"), "a\\012b");
}

TEST(Fstab, RewritingOneHomeKeepsEveryOtherLine) {
  const std::string text =
      "UUID=1 / ext4 defaults 0 1\n"
      "# a comment\n"
      "/var/www/a.test /srv/kovra-ftp/f_a/a.test none bind,nofail 0 0 # kovra-ftp\n"
      "/var/www/b.test /srv/kovra-ftp/f_ab/b.test none bind,nofail 0 0 # kovra-ftp\n"
      "/data /srv/kovra-ftp/f_a/own none bind 0 0\n"
      "/var/www/c.test/x\\040y /srv/kovra-ftp/f_c\\040d/x\\040y none bind,nofail 0 0 # kovra-ftp\n";
  // f_a's tagged line goes; f_ab only shares the prefix, the untagged line is someone else's.
  EXPECT_EQ(fstabWithout(text, "/srv/kovra-ftp/f_a", ""),
            "UUID=1 / ext4 defaults 0 1\n"
            "# a comment\n"
            "/var/www/b.test /srv/kovra-ftp/f_ab/b.test none bind,nofail 0 0 # kovra-ftp\n"
            "/data /srv/kovra-ftp/f_a/own none bind 0 0\n"
            "/var/www/c.test/x\\040y /srv/kovra-ftp/f_c\\040d/x\\040y none bind,nofail 0 0 # kovra-ftp\n");
  // A home with a blank is matched in its escaped form; the new line comes last.
  EXPECT_EQ(fstabWithout(text, "/srv/kovra-ftp/f_c d", "NEW"),
            "UUID=1 / ext4 defaults 0 1\n"
            "# a comment\n"
            "/var/www/a.test /srv/kovra-ftp/f_a/a.test none bind,nofail 0 0 # kovra-ftp\n"
            "/var/www/b.test /srv/kovra-ftp/f_ab/b.test none bind,nofail 0 0 # kovra-ftp\n"
            "/data /srv/kovra-ftp/f_a/own none bind 0 0\n"
            "NEW\n");
  EXPECT_EQ(fstabWithout("UUID=1 / ext4 defaults 0 1", "/srv/kovra-ftp/f_a", ""), "UUID=1 / ext4 defaults 0 1\n");
}

TEST(Fstab, LinesOfEarlierBuildsMountNothingAtBoot) {
  struct Case {
    std::string line, upgraded;  // upgraded empty: stays as it is
  } cases[] = {
      // What earlier builds wrote becomes what this one writes.
      {"/var/www/a.test/public /srv/kovra-ftp/f_a/public none bind,nofail 0 0 # kovra-ftp",
       "/var/www/a.test/public /srv/kovra-ftp/f_a/public none bind,noauto,nofail 0 0 # kovra-ftp"},
      {"/var/www/a.test/x\\040y\t/srv/kovra-ftp/f_a/x\\040y  none bind,nofail 0 0 # kovra-ftp",
       "/var/www/a.test/x\\040y /srv/kovra-ftp/f_a/x\\040y none bind,noauto,nofail 0 0 # kovra-ftp"},
      // Options someone added stay; one that would mount it at boot goes.
      {"/var/www/a.test/public /srv/kovra-ftp/f_a/public none ro,bind,auto 0 0 # kovra-ftp",
       "/var/www/a.test/public /srv/kovra-ftp/f_a/public none ro,bind,noauto 0 0 # kovra-ftp"},
      {"/var/www/a.test/public /srv/kovra-ftp/f_a/public none defaults 0 0 # kovra-ftp",
       "/var/www/a.test/public /srv/kovra-ftp/f_a/public none noauto,defaults 0 0 # kovra-ftp"},
      {"/var/www/a.test/public /srv/kovra-ftp/f_a/public # kovra-ftp",
       "/var/www/a.test/public /srv/kovra-ftp/f_a/public none bind,noauto # kovra-ftp"},
      // Already so, commented out, or not the panel's: untouched, blanks and all.
      {"/var/www/a.test/public\t/srv/kovra-ftp/f_a/public none bind,noauto,nofail 0 0 # kovra-ftp", ""},
      {"# /var/www/a.test/public /srv/kovra-ftp/f_a/public none bind,nofail 0 0 # kovra-ftp", ""},
      {"/data /srv/kovra-ftp/f_a/own none bind 0 0", ""},
      {"UUID=1 / ext4 defaults 0 1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fstabUpgraded(c.line), c.upgraded.empty() ? c.line : c.upgraded) << c.line;
  }
  // Within a file: every line in its place, the last line feed kept.
  const std::string text =
      "UUID=1 / ext4 defaults 0 1\n"
      "/var/www/a.test /srv/kovra-ftp/f_a/a.test none bind,nofail 0 0 # kovra-ftp\n"
      "/var/www/b.test /srv/kovra-ftp/f_b/b.test none bind,noauto,nofail 0 0 # kovra-ftp\n";
  EXPECT_EQ(fstabUpgraded(text),
            "UUID=1 / ext4 defaults 0 1\n"
            "/var/www/a.test /srv/kovra-ftp/f_a/a.test none bind,noauto,nofail 0 0 # kovra-ftp\n"
            "/var/www/b.test /srv/kovra-ftp/f_b/b.test none bind,noauto,nofail 0 0 # kovra-ftp\n");
  // What this build writes needs nothing.
  auto line = fstabLine("/var/www/a.test/mein ordner", "/srv/kovra-ftp/f_a/mein ordner");
  ASSERT_FALSE(line.err);
  EXPECT_EQ(fstabUpgraded(line.value), line.value);
}

TEST(Fstab, TheFileIsRewrittenOnlyWhenALineChanges) {
  ::unsetenv("PANEL_DRYRUN");  // written for real
  testenv::TempDir dir;
  const std::string fstab = dir.sub("fstab");
  const std::string current = "UUID=1 / ext4 defaults 0 1\n/var/www/a.test /srv/kovra-ftp/f_a/a.test none "
                              "bind,noauto,nofail 0 0 # kovra-ftp\n";
  testenv::WriteText(fstab, current);
  struct stat before, after;
  ASSERT_EQ(::stat(fstab.c_str(), &before), 0);
  ASSERT_FALSE(upgradeFstabAt(fstab));
  ASSERT_EQ(::stat(fstab.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten without a change";

  testenv::WriteText(fstab, "UUID=1 / ext4 defaults 0 1\n/var/www/a.test /srv/kovra-ftp/f_a/a.test none "
                            "bind,nofail 0 0 # kovra-ftp\n");
  ASSERT_FALSE(upgradeFstabAt(fstab));
  EXPECT_EQ(testenv::ReadText(fstab), current);
  // No file there: an error, and nothing is made in its place.
  EXPECT_TRUE(upgradeFstabAt(dir.sub("fehlt")));
  EXPECT_FALSE(base::FileExists(dir.sub("fehlt")));
}

TEST(Fstab, FieldsReadBackAsMountReadsThem) {
  struct Case {
    std::string field, path;
  } cases[] = {
      {"/var/www/a.test/public", "/var/www/a.test/public"},
      {"/var/www/a.test/mein\\040ordner", "/var/www/a.test/mein ordner"},
      {"a\\011b\\012c\\134d", "a\tb\nc\\d"},
      {"\\134040", "\\040"},       // an escaped backslash before digits
      {"a\\x\\04", "a\\x\\04"},    // no three octal digits: left as it is
      {"a\\400b\\08", "a\\400b\\08"},  // past one byte, not octal
      {"\\303\\274ber", "über"},
  };
  for (const auto& c : cases) EXPECT_EQ(fstabUnescape(c.field), c.path) << c.field;
  // Every path the lines are written with comes back the same.
  for (const std::string& path : {std::string("/var/www/x y\t\\z"), std::string("/a\\040b")}) {
    EXPECT_EQ(fstabUnescape(fstabEscape(path)), path);
  }
}

TEST(Fstab, OnlyThePanelsLinesAreItsMounts) {
  const std::string text =
      "UUID=1 / ext4 defaults 0 1\n"
      "/var/www/a.test/public /srv/kovra-ftp/f_a/public none bind,nofail 0 0 # kovra-ftp\n"
      "/data /srv/kovra-ftp/f_a/own none bind 0 0\n"
      "# /var/www/b.test /srv/kovra-ftp/f_b/b.test none bind,nofail 0 0 # kovra-ftp\n"
      "/var/www/c.test/x\\040y\t/srv/kovra-ftp/f_c/x\\040y  none bind,nofail 0 0 # kovra-ftp";
  const std::vector<FstabMount> mounts = fstabMounts(text);
  ASSERT_EQ(mounts.size(), 2u) << "untagged and commented-out lines mount nothing of the panel's";
  EXPECT_EQ(mounts[0].source, "/var/www/a.test/public");
  EXPECT_EQ(mounts[0].point, "/srv/kovra-ftp/f_a/public");
  EXPECT_EQ(mounts[1].source, "/var/www/c.test/x y");
  EXPECT_EQ(mounts[1].point, "/srv/kovra-ftp/f_c/x y");
}

}  // namespace
}  // namespace hostagent
