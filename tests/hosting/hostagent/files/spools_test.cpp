// The spool folders of the data directory: where they are, that root never
// follows a link the web user put in their place, and the spool tokens.
#include "hosting/hostagent/files/spools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace {

// Each test gets its own temporary folder, with PANEL_DATA naming a "data" folder inside it. That
// folder is not made here, so the tests can tell what the code creates by itself.
class Spools : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("PANEL_DATA", dir.sub("data").c_str(), 1); }
  void TearDown() override { ::unsetenv("PANEL_DATA"); }
  testenv::TempDir dir;
};

TEST_F(Spools, FoldersLieInTheDataDirectory) {
  EXPECT_EQ(hostagent::fmDir("uploads"), dir.sub("data") + "/uploads");
  ::unsetenv("PANEL_DATA");
  // Without PANEL_DATA the fixed system folder is used. The path is only built and compared, so
  // the test needs no rights there.
  EXPECT_EQ(hostagent::fmDir("shots"), "/var/lib/kovra/shots");
  struct stat st;
  EXPECT_NE(::stat(dir.sub("data").c_str(), &st), 0) << "naming a folder creates nothing";
}

TEST_F(Spools, CreatesTheFolderWithItsModeAndRefusesALinkInItsPlace) {
  // The data folder does not exist yet either, so opening with create has to make the parent as
  // well.
  auto made = hostagent::openSpool("downloads", true);
  ASSERT_FALSE(made.err) << made.err.text();
  struct stat st;
  ASSERT_EQ(::stat(dir.sub("data/downloads").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 keeps the special bits beside the permissions, so a stray setgid or sticky bit
  // would fail the test too.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // The web user swaps the folder for a link to a folder of root's.
  ::mkdir(dir.sub("elsewhere").c_str(), 0700);
  // symlink() fails when the name is taken, so the real folder has to go first.
  testenv::RemoveAll(dir.sub("data/downloads"));
  ASSERT_EQ(::symlink(dir.sub("elsewhere").c_str(), dir.sub("data/downloads").c_str()), 0);
  // Asked with create on purpose: this is the call that sets mode 0750, and through a followed
  // link it would change the target from 0700, which the last stat looks for.
  auto refused = hostagent::openSpool("downloads", true);
  EXPECT_TRUE(refused.err);
  EXPECT_NE(refused.err.text().find("symbolischer Link"), std::string::npos) << refused.err.text();
  ASSERT_EQ(::stat(dir.sub("elsewhere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the link's target stays as it was";

  EXPECT_TRUE(hostagent::openSpool("uploads", false).err) << "a missing folder is not made without create";
}

// A token is 24 characters from 0-9 and a-f.
TEST(SpoolTokens, AreFreshLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = hostagent::spoolToken();
    EXPECT_TRUE(hostagent::validToken(t)) << t;
    seen.insert(t);
  }
  // The set drops duplicates, so a count below 50 means that a token came twice.
  EXPECT_EQ(seen.size(), 50u);
  // The rows are empty, 23 and 25 characters long, then four of the right length with a wrong
  // character: capitals, a "g", and slashes or dots. The path row has exactly 24 characters, so
  // the length check alone would let it through.
  for (const char* bad : {"", "0123456789abcdef0123456", "0123456789abcdef012345678", "0123456789ABCDEF01234567",
                          "0123456789abcdef0123456g", "../../../../etc/passwd00", "0123456789abcdef012345/7"}) {
    EXPECT_FALSE(hostagent::validToken(bad)) << bad;
  }
  EXPECT_TRUE(hostagent::validToken("0123456789abcdef01234567"));
}

TEST(SpoolOwners, OnlyThePanelUserRootOrTheAgentItselfAreTrusted) {
  EXPECT_TRUE(hostagent::trustedSpoolOwner(0));
  EXPECT_TRUE(hostagent::trustedSpoolOwner(::getuid()));
  // The panel's user may not exist on the machine that runs the tests, so its checks depend on the
  // lookup.
  const auto panel = hostagent::panelUser();
  if (panel) {
    EXPECT_TRUE(hostagent::trustedSpoolOwner(panel->uid));
  }
  const uid_t stranger = 54321;
  // On some machine the panel's user could have this very number, and then refusing it would be
  // wrong.
  if (!panel || panel->uid != stranger) {
    EXPECT_FALSE(hostagent::trustedSpoolOwner(stranger));
  }
}

}  // namespace
