// Links planted in a folder that another user owns never lead root's
// writes, owner or mode changes outside that folder.
#include "base/nofollow.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "agent/runner.h"
#include "base/files.h"
#include "support/testenv.h"

namespace {

using base::nofollow::Dir;
namespace nf = base::nofollow;

// Gives each test two sibling folders: site_, which belongs to the distrusted user, and outside_,
// which stays with the user running the test and holds a file that must survive. Run as root, the
// distrusted user is nobody; otherwise ownership cannot be given away, so uid_ and gid_ are the
// runner's own.
class NoFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("PANEL_DRYRUN");
    site_ = dir_.sub("site");
    outside_ = dir_.sub("outside");
    ::mkdir(site_.c_str(), 0755);
    ::mkdir(outside_.c_str(), 0755);
    // Content, mode 0600 and owner are what expectSecretUntouched compares later, so a test that
    // changes this file on purpose cannot use that check.
    testenv::WriteText(outside_ + "/secret", "geheim", 0600);
    if (::geteuid() == 0) {
      struct passwd* nobody = ::getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      uid_ = nobody->pw_uid;
      gid_ = nobody->pw_gid;
      ASSERT_EQ(::chown(site_.c_str(), uid_, gid_), 0);
    } else {
      uid_ = ::getuid();
      gid_ = ::getgid();
    }
  }

  // A link as the site's user would plant it (owned by that user).
  void plant(const std::string& target, const std::string& linkPath) {
    ASSERT_EQ(::symlink(target.c_str(), linkPath.c_str()), 0);
    if (::geteuid() == 0) {
      // lchown changes the link itself; chown would follow it and hand the secret to the
      // distrusted user before the test has begun.
      ASSERT_EQ(::lchown(linkPath.c_str(), uid_, gid_), 0);
    }
  }

  // Catches three kinds of damage through a link: a write (content), a chmod (mode) and a chown
  // (owner). The owner check only tells something as root, because otherwise uid_ equals the
  // effective user.
  void expectSecretUntouched() {
    EXPECT_EQ(testenv::ReadText(outside_ + "/secret"), "geheim");
    struct stat st;
    ASSERT_EQ(::stat((outside_ + "/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }

  testenv::TempDir dir_;
  std::string site_, outside_;
  uid_t uid_;
  gid_t gid_;
};

TEST_F(NoFollowTest, WriteFileReplacesAPlantedLinkInsteadOfFollowingIt) {
  plant(outside_ + "/secret", site_ + "/index.html");
  // A base::Error is true when the call failed, so ASSERT_FALSE demands success here.
  ASSERT_FALSE(agent::WriteFile(site_ + "/index.html", "Willkommen", 0644));
  expectSecretUntouched();
  struct stat st;
  // lstat looks at the entry itself. With stat, a link still in place would pass as a regular
  // file, because its target is one.
  ASSERT_EQ(::lstat((site_ + "/index.html").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testenv::ReadText(site_ + "/index.html"), "Willkommen");
}

// Here the link stands in the folder part of the path, not at its last name. Replacing it as in
// the test before is no answer, so the write has to fail and say why.
TEST_F(NoFollowTest, WriteFileRefusesAFolderLinkOfAnotherUser) {
  plant(outside_, site_ + "/public");
  base::Error e = agent::WriteFile(site_ + "/public/secret", "überschrieben", 0644);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("symbolischer Link"), std::string::npos) << e.text();
  expectSecretUntouched();
}

TEST_F(NoFollowTest, HelpersRefuseLinks) {
  auto site = nf::OpenTrusted(site_);
  ASSERT_FALSE(site.err) << site.err.text();
  plant(outside_ + "/secret", site_ + "/datei");
  plant(outside_, site_ + "/ordner");

  // In this block EXPECT_TRUE on an error means the helper refused. Both "datei" and "ordner"
  // point at things that exist, so a helper that followed them would succeed and show up here.
  EXPECT_TRUE(nf::ChownAt(site.value, "datei", uid_, gid_));
  EXPECT_TRUE(nf::ChmodAt(site.value, "datei", 0666));
  // The link leads to a real folder, so "already there" must not count as success.
  EXPECT_TRUE(nf::MkdirAt(site.value, "ordner", 0750, uid_, gid_));
  EXPECT_TRUE(nf::OpenBelow(site.value, "ordner").err);
  EXPECT_TRUE(nf::MkdirAllBelow(site.value, "ordner/unter", 0750, uid_, gid_).err);
  auto created = nf::CreateFileAt(site.value, "datei", "neu", 0644);
  ASSERT_FALSE(created.err);
  EXPECT_FALSE(created.value);  // something exists there: left alone, not followed
  EXPECT_TRUE(nf::ReadFileAt(site.value, "datei", 100).err);
  // Links inside the tree are no error for the walk. It has to finish, yet leave their targets
  // alone, which the owner check on outside_ below confirms when run as root.
  EXPECT_FALSE(nf::ChownTree(site.value, uid_, gid_));
  expectSecretUntouched();
  struct stat st;
  ASSERT_EQ(::stat(outside_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(NoFollowTest, HelpersDoTheirWorkOnRealEntries) {
  auto site = nf::OpenTrusted(site_);
  ASSERT_FALSE(site.err);
  ASSERT_FALSE(nf::MkdirAt(site.value, "public", 0750, uid_, gid_));
  // The returned handle stands for the deepest folder, b, so the files below are created in
  // public/a/b.
  auto pub = nf::MkdirAllBelow(site.value, "public/a/b", 0755, uid_, gid_);
  ASSERT_FALSE(pub.err) << pub.err.text();
  ASSERT_FALSE(nf::WriteFileAt(pub.value, "f.txt", "inhalt", 0640, uid_, gid_));
  struct stat st;
  ASSERT_EQ(::stat((site_ + "/public/a/b/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, uid_);
  ASSERT_EQ(::stat((site_ + "/public").c_str(), &st), 0);
  // public was made with 0750 and then passed through by MkdirAllBelow with 0755: a folder that
  // already exists keeps its mode.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  auto first = nf::CreateFileAt(pub.value, "g.txt", "eins", 0644);
  ASSERT_FALSE(first.err);
  EXPECT_TRUE(first.value);
  EXPECT_EQ(testenv::ReadText(site_ + "/public/a/b/g.txt"), "eins");
  // The limit cuts the result without an error: 3 bytes of "inhalt" give "inh".
  auto read = nf::ReadFileAt(pub.value, "f.txt", 3);
  ASSERT_FALSE(read.err);
  EXPECT_EQ(read.value, "inh");
  // The folder outside really exists next to site, so the refusal comes from the ".." and not from
  // a missing entry.
  EXPECT_TRUE(nf::OpenBelow(site.value, "../outside").err);
}

// A name root opens later by its path: what the distrusted user put there
// is replaced, never followed; a file of root's keeps its content.
TEST_F(NoFollowTest, EnsureFileKeepsOnlyASingleFileTheUserDoesNotOwn) {
  const bool root = ::geteuid() == 0;
  // Without root, every file made here belongs to the runner. Distrusting uid + 1 makes those
  // files count as trusted, which is why the last case then expects its content to be kept.
  const uid_t distrusted = root ? uid_ : ::getuid() + 1;
  const gid_t group = root ? gid_ : ::getgid();
  testenv::WriteText(outside_ + "/other", "fremd", 0644);
  // Each case puts something else at the same path; want is the content after the call. An empty
  // want means the entry was missing or had to be replaced by a fresh, empty file.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string want;  // content afterwards
  } cases[] = {
      {"missing", [](const std::string&) {}, ""},
      {"own file", [](const std::string& p) { testenv::WriteText(p, "alte Zeilen\n", 0644); }, "alte Zeilen\n"},
      {"link to a file outside", [&](const std::string& p) { plant(outside_ + "/secret", p); }, ""},
      {"dangling link", [&](const std::string& p) { plant(outside_ + "/neu", p); }, ""},
      {"hard link to a file outside",
       [&](const std::string& p) { ASSERT_EQ(::link((outside_ + "/other").c_str(), p.c_str()), 0); }, ""},
      {"pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, ""},
      {"file of the distrusted user",
       [&](const std::string& p) {
         testenv::WriteText(p, "gefälscht", 0644);
         if (root) {
           ASSERT_EQ(::chown(p.c_str(), uid_, gid_), 0);
         }
       },
       root ? "" : "gefälscht"},
  };
  auto site = nf::OpenTrusted(site_);
  ASSERT_FALSE(site.err);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = site_ + "/access.log";
    ::unlink(path.c_str());
    c.make(path);
    // The kept file starts with 0644 and must end with 0640, so mode and group are set on existing
    // files too, not just on new ones.
    ASSERT_FALSE(nf::EnsureFileAt(site.value, "access.log", 0640, nf::kKeepUID, group, distrusted));
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A hard link left in place would count 2 here, and the mode change would have reached the
    // file outside.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(testenv::ReadText(path), c.want);
    expectSecretUntouched();
    EXPECT_EQ(testenv::ReadText(outside_ + "/other"), "fremd");
    // Opening the dangling link with creation allowed would have made this file outside the
    // folder.
    EXPECT_FALSE(base::FileExists(outside_ + "/neu"));
  }
  // A folder at that name is neither kept nor replaced; the call reports an error.
  ASSERT_EQ(::mkdir((site_ + "/error.log").c_str(), 0755), 0);
  EXPECT_TRUE(nf::EnsureFileAt(site.value, "error.log", 0640, nf::kKeepUID, group, distrusted));
}

// What a user can do in a folder: open an entry it knows by name (1), list
// the folder (2).
int triedAs(uid_t uid, gid_t gid, const std::string& folder) {
  // Giving up root cannot be undone, so the attempt runs in a child, which hands its findings back
  // as the exit status: 0 to 3 for the bits, 100 if the user change failed. The parent returns -1
  // if the child did not exit normally.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: after setuid the process may no longer change its groups, and leftover
    // groups of root could open the folder by themselves.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    int can = 0;
    const int fd = ::open((folder + "/access.log").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) can |= 1;
    if (DIR* d = ::opendir(folder.c_str())) {
      can |= 2;
      ::closedir(d);
    }
    ::_exit(can);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(NoFollowTest, GrantSearchLetsOneUserPassThroughAndNoMore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user to try the folder as";
  // The other user needs the search bit on the parent as well; without it the attempts would fail
  // before they reach logs.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string logs = dir_.sub("logs");
  ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
  // Set in a separate step because mkdir's mode is cut by the umask. 03770 is setgid, sticky and
  // full access for owner and group, with nothing for others.
  ASSERT_EQ(::chmod(logs.c_str(), 03770), 0);
  testenv::WriteText(logs + "/access.log", "zeile\n", 0644);
  // The starting point: the file itself is readable by all, so it is the folder alone that keeps
  // the user out.
  ASSERT_EQ(triedAs(uid_, gid_, logs), 0);

  auto folder = nf::OpenTrusted(logs);
  ASSERT_FALSE(folder.err) << folder.err.text();
  auto granted = nf::GrantSearch(folder.value, uid_);
  ASSERT_FALSE(granted.err) << granted.err.text();
  if (!granted.value) GTEST_SKIP() << "no ACLs on this file system";
  // Exactly 1: the known name opens, but the folder cannot be listed, which would add 2.
  EXPECT_EQ(triedAs(uid_, gid_, logs), 1);
  struct stat st;
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  // With an ACL present, the group bits shown by stat are its mask, so a mask set too narrow would
  // show up here as lost group access.
  EXPECT_EQ(st.st_mode & 07777, 03770u);  // the group keeps its bits, nobody else gains any

  // A second grant replaces the first.
  granted = nf::GrantSearch(folder.value, uid_ + 1);
  ASSERT_FALSE(granted.err) << granted.err.text();
  EXPECT_EQ(triedAs(uid_, gid_, logs), 0);
  // Both attempts use the same group, so the difference comes from the user id alone.
  EXPECT_EQ(triedAs(uid_ + 1, gid_, logs), 1);
}

TEST_F(NoFollowTest, RootOwnedLinksOnTheWayAreTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a link owned by root";
  // Made by root and left in its ownership, unlike the links from plant. The write goes through
  // it, whereas another user's folder link is refused.
  ASSERT_EQ(::symlink(site_.c_str(), dir_.sub("www").c_str()), 0);
  ASSERT_FALSE(agent::WriteFile(dir_.sub("www/neu.conf"), "x", 0644));
  EXPECT_EQ(testenv::ReadText(site_ + "/neu.conf"), "x");
}

}  // namespace
