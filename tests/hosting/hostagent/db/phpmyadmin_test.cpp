// phpMyAdmin from its releases: versions, the feed and its cache, the
// checksum, the unpacking and the swap, against a loopback file server
// serving a small release made here.
#include "hosting/hostagent/db/phpmyadmin.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "hosting/hostagent/db/tar_gz.h"
#include "re2/re2.h"
#include "support/https_server.h"
#include "support/tar_fixture.h"
#include "support/testenv.h"
#include "support/text_writer.h"

namespace hostagent {
namespace {

// A file with its folders.
void putFile(const std::string& path, const std::string& content) {
  // A fatal assertion leaves just this helper, so after a failed mkdir the calling test still runs
  // on and fails at its next check. An empty Error converts to false, which is why ASSERT_FALSE
  // means success here.
  ASSERT_FALSE(base::MkdirAll(base::Dir(path), 0755));
  testenv::WriteText(path, content);
}

using testenv::HttpsServer;

using testenv::SHA256Hex;
using testenv::TarEntry;
using testenv::TarGz;

TEST(PMAEndpoints, TheFeedAndReleaseHostCanBeReplaced) {
  ::unsetenv("PANEL_TEST_PMA_URL");
  ::unsetenv("PANEL_TEST_PMA_FILES");
  // Both variables are cleared first, since a value left in the environment would replace the
  // built-in addresses. The later call sees the new values in the same process, so pmaEndpoints
  // must read the environment anew and not keep its first answer.
  const PMAEndpoints builtIn = pmaEndpoints();
  EXPECT_EQ(builtIn.feed.rfind("https://", 0), 0u) << builtIn.feed;
  EXPECT_TRUE(builtIn.feed.ends_with("/home_page/version.json")) << builtIn.feed;
  EXPECT_EQ(builtIn.files.rfind("https://", 0), 0u) << builtIn.files;
  ::setenv("PANEL_TEST_PMA_URL", "https://127.0.0.1:9", 1);
  ::setenv("PANEL_TEST_PMA_FILES", "https://127.0.0.1:9/files", 1);
  const PMAEndpoints replaced = pmaEndpoints();
  // The feed variable holds a base URL to which the feed's path is appended, while the files
  // variable is taken over unchanged.
  EXPECT_EQ(replaced.feed, "https://127.0.0.1:9/home_page/version.json");
  EXPECT_EQ(replaced.files, "https://127.0.0.1:9/files");
  ::unsetenv("PANEL_TEST_PMA_URL");
  ::unsetenv("PANEL_TEST_PMA_FILES");
}

TEST(PMAVersions, NewerCompareNumbersPartByPart) {
  // Parts compare as numbers, so 5.2.10 beats 5.2.9 although it sorts lower as text. A missing
  // part counts as 0, so neither of 5.2 and 5.2.0 is newer. A part that is no number also counts
  // as 0: 5.x.3 against 5.0.2 ties on the second part and wins with 3 over 2.
  const struct {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"5.2.10", "5.2.9", true}, {"5.2.9", "5.2.10", false}, {"6.0", "5.9.9", true}, {"5.2.2", "5.2.2", false},
      {"5.2", "5.2.0", false},   {"5.2.0", "5.2", false},    {"5.2.1", "5.2", true}, {"", "5.2.2", false},
      {"5.2.2", "", true},       {"5.x.3", "5.0.2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(PMAVersions, CacheAsksAtMostEveryTwelveHours) {
  // The cache reads the time through a callback, so the test moves this variable instead of
  // waiting.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(100);
  int asked = 0;
  // Handed out in order, with asked as the index. There are three answers, so a fourth fetch would
  // read past the end of the vector. The fetches fall at hours 100, 113 and 126, and the call at
  // hour 111 must be served without one.
  std::vector<base::Result<std::string>> answers = {base::Error("offline"), std::string("5.2.2"),
                                                    base::Error("offline again")};
  LatestVersionCache cache(
      [&]() -> base::Result<std::string> { return answers[static_cast<size_t>(asked++)]; }, [&] { return now; });
  // A failed first fetch shows up as an empty string, not as an error, because get returns the
  // bare version.
  EXPECT_EQ(cache.get(), "");
  now += std::chrono::hours(11);
  EXPECT_EQ(cache.get(), "");
  EXPECT_EQ(asked, 1) << "a failed fetch is not repeated within 12 hours";
  // 13 hours have now passed since the failed attempt, so the second answer is fetched.
  now += std::chrono::hours(2);
  EXPECT_EQ(cache.get(), "5.2.2");
  // Again 13 hours after the last fetch. The third one fails, and its failure must not wipe out
  // 5.2.2.
  now += std::chrono::hours(13);
  EXPECT_EQ(cache.get(), "5.2.2") << "the last good value stays";
  EXPECT_EQ(asked, 3);
}

TEST(PMAFiles, DigestOfAFile) {
  testenv::TempDir dir;
  testenv::WriteText(dir.sub("abc"), "abc");
  auto d = sha256File(dir.sub("abc"));
  ASSERT_FALSE(d.err);
  // The widely known SHA-256 test value for the three bytes abc, in lower-case hex. No line break
  // may slip into the file, as it would change the digest.
  EXPECT_EQ(d.value, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(sha256File(dir.sub("missing")).err);
}

TEST(PMAFiles, RandomAlnumUsesLettersAndDigitsOnly) {
  auto s = randomAlnum(32);
  ASSERT_FALSE(s.err);
  EXPECT_TRUE(RE2::FullMatch(s.value, "[a-zA-Z0-9]{32}")) << s.value;
  // With 62 possible characters in 32 places, two equal draws practically mean that the generator
  // is not random.
  EXPECT_NE(s.value, randomAlnum(32).value);
}

TEST(PMAFiles, ExtractDropsTheTopFolderAndSkipsLinks) {
  testenv::TempDir dir;
  // The first path component is dropped, so top/index.php lands as out/index.php. loose.txt has no
  // folder to drop and is left out, and both kinds of link are passed over without failing the
  // extraction.
  testenv::WriteText(dir.sub("a.tar.gz"),
                     TarGz({{"top/", "", TarEntry::Folder},
                            {"top/index.php", "<?php echo 1;"},
                            {"top/lib/deep/a.txt", "tief"},
                            {"loose.txt", "ohne Ordner"},
                            {"top/link", "", TarEntry::Symlink, "/etc/passwd"},
                            {"top/hard", "", TarEntry::Hardlink, "top/index.php"},
                            {"top/emptydir/", "", TarEntry::Folder}}));
  ASSERT_FALSE(extractTarGz(dir.sub("a.tar.gz"), dir.sub("out")));
  EXPECT_EQ(testenv::ReadText(dir.sub("out/index.php")), "<?php echo 1;");
  EXPECT_EQ(testenv::ReadText(dir.sub("out/lib/deep/a.txt")), "tief");
  struct stat st;
  // lstat looks at the entry itself. stat would follow a symlink and could miss one whose target
  // does not exist.
  EXPECT_NE(::lstat(dir.sub("out/link").c_str(), &st), 0);
  EXPECT_NE(::lstat(dir.sub("out/hard").c_str(), &st), 0);
  EXPECT_NE(::lstat(dir.sub("out/loose.txt").c_str(), &st), 0);
  // The file without a folder must not land beside the target either.
  EXPECT_NE(::lstat(dir.sub("loose.txt").c_str(), &st), 0);
  ASSERT_EQ(::stat(dir.sub("out/emptydir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat(dir.sub("out/index.php").c_str(), &st), 0);
  // The mask removes the file type bits and keeps the permissions together with setuid, setgid and
  // sticky, so none of those may be set.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(PMAFiles, ExtractRefusesPathsLeavingTheTarget) {
  testenv::TempDir dir;
  // Dropping top/ from the second name leaves ../../evil.txt, which still climbs out of the
  // target. One such entry fails the whole call, even though the entry before it is fine.
  testenv::WriteText(dir.sub("evil.tar.gz"), TarGz({{"top/ok.txt", "ok"}, {"top/../../evil.txt", "böse"}}));
  EXPECT_EQ(extractTarGz(dir.sub("evil.tar.gz"), dir.sub("out")).text(), "ungültiger Pfad im Archiv");
  struct stat st;
  EXPECT_NE(::lstat(dir.sub("evil.txt").c_str(), &st), 0);
  // Bytes that are no gzip stream must come back as an error, not as an empty tree.
  testenv::WriteText(dir.sub("plain.tar.gz"), "kein gzip");
  EXPECT_TRUE(extractTarGz(dir.sub("plain.tar.gz"), dir.sub("out2")));
}

TEST(PMAFiles, FailedSwapPutsTheOldTreeBack) {
  testenv::TempDir dir;
  putFile(dir.sub("live/index.php"), "alt");
  // The new tree does not exist, so the swap cannot finish. The live tree must then be back under
  // its own name, with no .old copy left behind.
  EXPECT_TRUE(swapInTree(dir.sub("missing.new"), dir.sub("live")));
  EXPECT_EQ(testenv::ReadText(dir.sub("live/index.php")), "alt");
  struct stat st;
  EXPECT_NE(::lstat(dir.sub("live.old").c_str(), &st), 0);
}

// The release server: a feed, a release and its checksum as the test sets them.
class PMAInstall : public ::testing::Test {
 protected:
  // Installation folder and scratch folder both move into the test's own directory, so nothing
  // touches the real system and scratchLeft can look for remains. Dry run is switched off because
  // it would skip the download.
  void SetUp() override {
    ::unsetenv("PANEL_DRYRUN");
    ::setenv("PANEL_OPT", dir.sub("opt").c_str(), 1);
    ::setenv("TMPDIR", dir.sub("tmp").c_str(), 1);
    ::mkdir(dir.sub("opt").c_str(), 0755);
    ::mkdir(dir.sub("tmp").c_str(), 0755);
    release = TarGz({{"phpMyAdmin-5.2.3-all-languages/index.php", "<?php echo 'neu';"},
                     {"phpMyAdmin-5.2.3-all-languages/setup/index.php", "setup"},
                     {"phpMyAdmin-5.2.3-all-languages/libraries/x.php", "x"}});
    // Digest, two spaces and file name, the form sha256sum prints. The installer has to pick the
    // digest out of this line.
    sum = SHA256Hex(release) + "  phpMyAdmin-5.2.3-all-languages.tar.gz\n";
    // The handler reads feed, release and sum through this on each request, so a test can change
    // them after the server has started.
    server = std::make_unique<HttpsServer>([this](const HttpsServer::Request& r) {
      HttpsServer::Reply reply;
      const std::string base = "/phpMyAdmin/5.2.3/phpMyAdmin-5.2.3-all-languages.tar.gz";
      if (r.path == "/home_page/version.json") {
        reply.body = feed;
      } else if (r.path == base) {
        reply.body = release;
      } else if (r.path == base + ".sha256" && !sum.empty()) {
        reply.body = sum;
      } else {
        reply.status = 404;
      }
      return reply;
    });
    // Needs the running server, whose certificate file it takes. The installer speaks HTTPS to it.
    trust = std::make_unique<testenv::TrustCert>(server->certFile());
    // The files address is the bare server root. The installer appends /phpMyAdmin/<version>/ and
    // the archive name itself.
    at = {server->url("/home_page/version.json"), server->url("")};
  }
  void TearDown() override {
    trust.reset();
    ::unsetenv("PANEL_OPT");
    ::unsetenv("TMPDIR");
  }

  using Log = testenv::TextWriter;

  // True if the scratch folder holds an entry whose name does not begin with a dot, which also
  // skips . and .. themselves. A folder that cannot be opened counts as empty.
  bool scratchLeft() const {
    DIR* d = ::opendir(dir.sub("tmp").c_str());
    bool left = false;
    while (struct dirent* e = d ? ::readdir(d) : nullptr) left = left || e->d_name[0] != '.';
    if (d) ::closedir(d);
    return left;
  }

  testenv::TempDir dir;
  std::string feed = R"({"version":"5.2.3","date":"2025-01-21"})";
  std::string release, sum;
  // Declared after feed, release and sum, and therefore destroyed before them, because its handler
  // reads them.
  std::unique_ptr<HttpsServer> server;
  std::unique_ptr<testenv::TrustCert> trust;
  PMAEndpoints at;
  Log log;
};

TEST_F(PMAInstall, InstallsTheCheckedReleaseOverThePreviousOne) {
  // An older installation with a file the new release lacks. nur-alt.php has to disappear, which
  // proves that the tree is replaced and not copied over.
  putFile(pmaDir() + "/index.php", "<?php echo 'alt';");
  putFile(pmaDir() + "/nur-alt.php", "weg");
  putFile(pmaDir() + "/.installed-version", "5.2.2\n");
  EXPECT_EQ(pmaVersion(), "5.2.2");
  EXPECT_TRUE(pmaInstalled());

  auto v = installPMA(log, at);
  ASSERT_FALSE(v.err) << v.err.text() << "\n" << log.text;
  EXPECT_EQ(v.value, "5.2.3");
  // The log names host and port without the path, and the checksum line comes before any
  // unpacking. The comparison is exact, so an extra progress line breaks this test.
  EXPECT_EQ(log.text, "Lade phpMyAdmin 5.2.3 (127.0.0.1:" + std::to_string(server->port()) + ") …\nPrüfsumme ok, entpacke …\n");
  EXPECT_EQ(testenv::ReadText(pmaDir() + "/index.php"), "<?php echo 'neu';");
  EXPECT_EQ(testenv::ReadText(pmaDir() + "/.installed-version"), "5.2.3\n");
  EXPECT_EQ(pmaVersion(), "5.2.3");
  struct stat st;
  EXPECT_NE(::lstat((pmaDir() + "/nur-alt.php").c_str(), &st), 0);
  EXPECT_NE(::lstat((pmaDir() + "/setup").c_str(), &st), 0) << "the setup folder is removed";
  ASSERT_EQ(::stat((pmaDir() + "/tmp").c_str(), &st), 0);
  // phpMyAdmin's temporary folder is open to its owner alone. The configuration checked next is
  // also readable by the group, since it holds the cookie secret but must be read by more than its
  // owner.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((pmaDir() + "/config.inc.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const std::string config = testenv::ReadText(pmaDir() + "/config.inc.php");
  // The line breaks in the pattern make sure the secret stands on a line of its own, with exactly
  // 32 letters or digits between the quotes.
  EXPECT_TRUE(RE2::PartialMatch(config, R"(\n\$cfg\['blowfish_secret'\] = '[A-Za-z0-9]{32}';\n)")) << config;
  EXPECT_NE(config.find("$cfg['TempDir'] = '" + pmaDir() + "/tmp';\n"), std::string::npos);
  EXPECT_NE(config.find("$cfg['Servers'][$i]['AllowRoot'] = false;\n"), std::string::npos);
  // The swap works through neighbours of the live folder named .new and .old, and both must be
  // gone after a success.
  for (const char* gone : {".new", ".old"}) EXPECT_NE(::lstat((pmaDir() + gone).c_str(), &st), 0) << gone;
  EXPECT_FALSE(scratchLeft());
  // A second installation makes a new cookie secret.
  ASSERT_FALSE(installPMA(log, at).err);
  // The secret is drawn anew on each installation, so the two files cannot be equal.
  EXPECT_NE(testenv::ReadText(pmaDir() + "/config.inc.php"), config);
}

TEST_F(PMAInstall, RefusalsLeaveTheLiveInstallationAlone) {
  putFile(pmaDir() + "/index.php", "<?php echo 'alt';");
  struct Case {
    const char* name;
    // Breaks one thing about the server or the addresses. The lambdas capture by reference and run
    // inside the loop, so building the table changes nothing yet.
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"wrong checksum", [&] { sum = std::string(64, '0') + "  x.tar.gz\n"; },
       "Prüfsumme des phpMyAdmin-Downloads stimmt nicht"},
      {"empty checksum file", [&] { sum = " \n"; }, "Prüfsumme des phpMyAdmin-Downloads stimmt nicht"},
      {"no checksum", [&] { sum.clear(); }, "Prüfsumme nicht verfügbar: HTTP 404"},
      {"odd version", [&] { feed = R"({"version": "5.2"})"; },
       "aktuelle phpMyAdmin-Version nicht ermittelbar: unerwartete Versionsangabe von 127.0.0.1:" +
           std::to_string(server->port())},
      {"no feed", [&] { at.feed = server->url("/nothing.json"); }, "aktuelle phpMyAdmin-Version nicht ermittelbar: HTTP 404"},
  };
  for (const auto& c : cases) {
    // Saved before arrange and put back at the end, so that one case's damage does not reach the
    // next.
    const std::string keepFeed = feed, keepSum = sum;
    const PMAEndpoints keepAt = at;
    c.arrange();
    auto v = installPMA(log, at);
    EXPECT_EQ(v.err.text(), c.error) << c.name;
    EXPECT_EQ(testenv::ReadText(pmaDir() + "/index.php"), "<?php echo 'alt';") << c.name;
    struct stat st;
    // The checksum is compared before unpacking, so a refusal leaves no .new tree.
    EXPECT_NE(::lstat((pmaDir() + ".new").c_str(), &st), 0) << c.name << ": nothing unpacked";
    EXPECT_FALSE(scratchLeft()) << c.name;
    feed = keepFeed;
    sum = keepSum;
    at = keepAt;
  }
}

TEST_F(PMAInstall, UpperCaseChecksumIsAccepted) {
  // Hex digits may come in either case, and the file name after the digest may be missing.
  sum = base::ToUpper(SHA256Hex(release)) + "\n";
  auto v = installPMA(log, at);
  ASSERT_FALSE(v.err) << v.err.text();
  EXPECT_TRUE(pmaInstalled());
}

TEST_F(PMAInstall, TestModeOnlyNamesTheVersion) {
  ::setenv("PANEL_DRYRUN", "1", 1);
  auto v = installPMA(log, at);
  ::unsetenv("PANEL_DRYRUN");
  // The variable is already cleared here, so a failure cannot leave dry run switched on for later
  // tests.
  ASSERT_FALSE(v.err);
  // The feed offers 5.2.3, so 5.2.2 is a fixed version of the dry run. The empty request list
  // below confirms that the server was not asked.
  EXPECT_EQ(v.value, "5.2.2");
  EXPECT_NE(log.text.find("Lade phpMyAdmin 5.2.2"), std::string::npos);
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(pmaInstalled());
}

}  // namespace
}  // namespace hostagent
