// The distribution's id, codename and display name from an os-release file.
#include "hosting/hostagent/os_id.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace {

// The display name is PRETTY_NAME, with the codename added in brackets only where it is missing:
// "Ubuntu 24.04.1 LTS" becomes "Ubuntu 24.04.1 LTS (noble)", while Debian's already contains
// bookworm. Without a pretty name it is id, space, codename, hence the single space when both are
// empty.
TEST(OSID, IdCodenameAndDisplayName) {
  testenv::TempDir dir;
  const std::string file = dir.sub("os-release");
  struct Case {
    const char* name;
    std::string content;
    std::string id, codename, display;
  } cases[] = {
      {"Debian as shipped",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=bookworm\nID=debian\n",
       "debian", "bookworm", "Debian GNU/Linux 12 (bookworm)"},
      {"a pretty name without the codename gets it",
       "PRETTY_NAME=\"Ubuntu 24.04.1 LTS\"\nID=ubuntu\nVERSION_CODENAME=noble\n", "ubuntu", "noble", "Ubuntu 24.04.1 LTS (noble)"},
      {"quoted id, no display name", "ID=\"ubuntu\"\nVERSION_CODENAME=noble\n", "ubuntu", "noble", "ubuntu noble"},
      {"a later line wins", "ID=debian\nID=ubuntu\nVERSION_CODENAME=a\nVERSION_CODENAME=\"b\"\n", "ubuntu", "b",
       "ubuntu b"},
      {"keys compared exactly, not trimmed", " ID=debian\nid=debian\nID_LIKE=debian\nVERSION_CODENAME =x\n", "", "", " "},
      {"value cut at the first =", "ID=a=b\nVERSION_CODENAME=\n", "a=b", "", "a=b "},
      {"empty file", "", "", "", " "},
  };
  // The same file is overwritten for each case, so nothing may be remembered from an earlier read.
  for (const auto& c : cases) {
    testenv::WriteText(file, c.content);
    const hostagent::OSID got = hostagent::osID(file);
    EXPECT_EQ(got.ID, c.id) << c.name;
    EXPECT_EQ(got.Codename, c.codename) << c.name;
    EXPECT_EQ(hostagent::osName(got.ID, got.Codename, file), c.display) << c.name;
  }
  // A missing file reads like an empty one. osName still answers then, from the id and codename
  // its caller passes in.
  const hostagent::OSID missing = hostagent::osID(dir.sub("fehlt"));
  EXPECT_EQ(missing.ID + missing.Codename, "");
  EXPECT_EQ(hostagent::osName("debian", "trixie", dir.sub("fehlt")), "debian trixie");
}

}  // namespace
