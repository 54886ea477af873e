// The SFTP target's check and normalisation, the sftp options and the
// key in test mode; the copy itself runs against sshd in the system suite.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "hosting/hostagent/backup/sftp_target.h"
#include "support/testenv.h"

namespace {

using hostagent::BackupTarget;

// Each row runs through validate(), which both judges a target and rewrites its port and path in
// place. Port 0 becomes 22; blanks around the path and slashes at its end go, while a leading
// slash stays: " /backups/web/ " gives "/backups/web", "a//" gives "a" and "/" gives an empty
// path.
TEST(BackupTarget, ValidateNormalisesOrRefuses) {
  const std::string bad = "SFTP-Ziel unvollständig oder ungültig (Server, Port, Benutzer, Ordner)";
  struct Case {
    BackupTarget in;
    // Empty means accepted; port and path are compared only then.
    std::string error;
    int port;
    std::string path;
  } cases[] = {
      {{"", "", 0, "", "", 0}, "", 0, ""},
      {{"sftp", "box.example", 0, "u1", " /backups/web/ ", 3}, "", 22, "/backups/web"},
      {{"sftp", "10.0.0.1", 2222, "u-1.x", "/", 0}, "", 2222, ""},
      {{"sftp", "box.example", 22, "u", "a//", 0}, "", 22, "a"},
      {{"sftp", "box.example", 22, "u", "/a/../etc", 0}, bad, 0, ""},
      {{"sftp", "box.example", 22, "u@x", "", 0}, bad, 0, ""},
      {{"sftp", "", 22, "u", "", 0}, bad, 0, ""},
      {{"sftp", "box example", 22, "u", "", 0}, bad, 0, ""},
      {{"sftp", "box.example", 22, "", "", 0}, bad, 0, ""},
      {{"sftp", "box.example", 70000, "u", "", 0}, bad, 0, ""},
      {{"sftp", "box.example", -1, "u", "", 0}, bad, 0, ""},
      {{"sftp", "box.example", 22, "u", "a b", 0}, bad, 0, ""},
      {{"ftp", "box.example", 22, "u", "", 0}, "unbekanntes Backup-Ziel", 0, ""},
  };
  for (auto& c : cases) {
    // A copy, so that c.in still shows the input as given in a failure message.
    BackupTarget t = c.in;
    const base::Error e = t.validate();
    EXPECT_EQ(e.text(), c.error) << c.in.host << " " << c.in.user << " " << c.in.path;
    // The row with an empty type is accepted too, but has no port or path to compare.
    if (!e && t.type == "sftp") {
      EXPECT_EQ(t.port, c.port) << c.in.path;
      EXPECT_EQ(t.path, c.path) << c.in.path;
    }
  }
}

TEST(BackupTarget, SSHOptionsAndTestModeKey) {
  testenv::TempDir dir;
  ::setenv("PANEL_DRYRUN", "1", 1);
  ::setenv("PANEL_DATA", dir.path().c_str(), 1);
  // The key lies below PANEL_DATA, so the variable must be set before the calls that follow.
  const std::string key = dir.sub("backups/.ssh/id_ed25519");
  EXPECT_EQ(hostagent::sshKeyPath(), key);
  BackupTarget t{"sftp", "h", 2200, "u", "", 0};
  // sftp takes its port as -P, unlike ssh's -p. BatchMode keeps an unattended run from waiting at
  // a password prompt; accept-new takes an unknown host's key but refuses a changed one.
  EXPECT_EQ(hostagent::sshArgs(t),
            (std::vector<std::string>{"-i", key, "-P", "2200", "-o", "BatchMode=yes", "-o",
                                      "StrictHostKeyChecking=accept-new", "-o",
                                      "UserKnownHostsFile=" + dir.sub("backups/.ssh/known_hosts"), "-o",
                                      "ConnectTimeout=20"}));
  auto pub = hostagent::ensureSSHKey();
  ASSERT_FALSE(pub.err) << pub.err.text();
  // rfind from position 0 matches only at the start.
  EXPECT_EQ(pub.value.rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_NE(pub.value.find("kovra-backup"), std::string::npos);
  EXPECT_TRUE(base::FileExists(key));
  // An existing key is kept.
  testenv::WriteText(key + ".pub", "ssh-ed25519 AAAA vorhanden\n");
  // The text comes back without its final newline.
  EXPECT_EQ(hostagent::ensureSSHKey().value, "ssh-ed25519 AAAA vorhanden");
  // Relies on PANEL_DRYRUN still being set: no error and empty output.
  auto batch = hostagent::sftpBatch("pwd\n", t);
  EXPECT_FALSE(batch.err);
  EXPECT_EQ(batch.value, "");
  // Of four lines the last three remain, in order.
  EXPECT_EQ(hostagent::lastLines("a\nb\nc\nd", 3), "b / c / d");
  ::unsetenv("PANEL_DRYRUN");
  ::unsetenv("PANEL_DATA");
}

}  // namespace
