// The screenshot tool installer with apt replaced by scripts that record
// their calls and the download site by an HTTPS server on loopback: the
// choice between the distribution's packages and the downloaded shell, the
// optional digest, the unpacking and the library check.
#include "hosting/hostagent/shots/shot_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/files.h"
#include "hosting/hostagent/shots/fixture.h"
#include "support/https_server.h"
#include "support/tar_fixture.h"
#include "support/testenv.h"
#include "support/text_writer.h"

namespace {

using shots_test::entries;
using testenv::TarEntry;

using StringLog = testenv::TextWriter;

// Binary mode keeps the bytes of a program unchanged. A file that cannot be opened gives an empty
// string.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A copy of a system program whose named libraries are renamed, so that the
// dynamic loader cannot find them.
std::string withMissingLibs(std::string elf, const std::vector<std::pair<std::string, std::string>>& renames) {
  // The search includes the terminating NUL, so a name matches only where the string ends and not
  // as the start of a longer one. Each new name must be as long as the old one, as libc.so.6 and
  // libq.so.6 are: a different length would shift everything behind it and break the offsets in
  // the ELF file. Only the first occurrence is changed, and a name that isn't found leaves the
  // program as it was.
  for (const auto& [from, to] : renames) {
    const std::string f = from + '\0';
    const size_t at = elf.find(f);
    if (at != std::string::npos) elf.replace(at, f.size(), to + '\0');
  }
  return elf;
}

// Gives each test its own folder with fake commands in bin, an empty tmp and a log of calls. The
// code under test finds them through PATH and TMPDIR, which belong to the whole process, so they
// are set before each test and put back afterwards.
class ShotSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("PANEL_DRYRUN");
    ASSERT_EQ(::mkdir(dir.sub("bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.sub("tmp").c_str(), 0755), 0);
    // apt-cache knows the packages listed in the file candidates.
    fake("apt-cache", "grep -qx \"$2\" " + dir.sub("candidates") +
                          " && echo '  Candidate: 1.0-1' || echo '  Candidate: (none)'\n");
    // With no body the script only records its call and ends with the status of echo, so each
    // apt-get run succeeds.
    fake("apt-get", "");
    // An empty list means that no package has a candidate until a test calls candidates().
    testenv::WriteText(dir.sub("candidates"), "");
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    // The old path stays behind bin, because the scripts themselves need grep and the installer
    // other system programs.
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.sub("bin") + ":" + oldPath).c_str(), 1);
    ::setenv("TMPDIR", dir.sub("tmp").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("TMPDIR");
    ::unsetenv("PANEL_DRYRUN");
  }
  // The call is logged before the body runs, so it is on record even if the body fails. Calls are
  // appended in order, one line each, such as "apt-get install -y ...".
  void fake(const std::string& name, const std::string& body) {
    testenv::WriteText(dir.sub("bin/" + name),
                       "#!/bin/sh\necho \"" + name + " $*\" >>" + dir.sub("calls") + "\n" + body, 0755);
  }
  // One name per line, since the fake apt-cache compares whole lines: "chromium" is not found in a
  // list that holds only "chromium-headless-shell". Each call replaces the previous list.
  void candidates(const std::string& names) { testenv::WriteText(dir.sub("candidates"), names); }
  // The log exists only after the first fake command has run; before that the answer is an empty
  // string.
  std::string calls() const { return base::FileExists(dir.sub("calls")) ? testenv::ReadText(dir.sub("calls")) : ""; }
  // Writes the same file each time, so a path returned earlier then shows the newer ID.
  std::string osRelease(const std::string& id) {
    testenv::WriteText(dir.sub("os-release"), "ID=" + id + "\nVERSION_CODENAME=x\n");
    return dir.sub("os-release");
  }

  testenv::TempDir dir;
  std::string oldPath;
};

TEST_F(ShotSetupTest, PrefersTheDistributionsPackagesAndInstallsNothingInTestMode) {
  ::setenv("PANEL_DRYRUN", "1", 1);
  struct Case {
    const char* os;
    const char* candidates;
    std::string install;  // the apt-get line written, or the job's error
  } cases[] = {
      {"ubuntu", "chromium-headless-shell\nchromium\n",
       "[test] apt-get -o DPkg::Lock::Timeout=300 "
       "install -y -q --no-install-recommends chromium-headless-shell fonts-dejavu-core"},
      {"debian", "chromium\n", "[test] apt-get -o DPkg::Lock::Timeout=300 "
                               "install -y -q --no-install-recommends chromium fonts-dejavu-core"},
      // Elsewhere the downloaded shell; in test mode nothing is fetched, so
      // the version list cannot be read.
      {"ubuntu", "chromium\nlibnss3\n", "Versionsliste nicht abrufbar: "},
  };
  // Debian takes the chromium package, while Ubuntu with the same candidate goes on to the
  // download; only chromium-headless-shell is taken from the packages there.
  for (const auto& c : cases) {
    candidates(c.candidates);
    // The only place to look for a shell does not exist, so the setup cannot stop early as already
    // installed.
    hostagent::ShotSetupPlaces at{{dir.sub("none")}, osRelease(c.os), hostagent::cftSource()};
    StringLog log;
    // Captured anew for each case, so that the lines of one case cannot satisfy the checks of the
    // next.
    testing::internal::CaptureStderr();
    const base::Error e = hostagent::shotSetup(log, at);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("[test] apt-get -o DPkg::Lock::Timeout=300 update -q"), std::string::npos) << logged;
    if (c.install.rfind("[test]", 0) == 0) {
      EXPECT_FALSE(e) << e.text();
      EXPECT_NE(logged.find(c.install + "\n"), std::string::npos) << logged;
    } else {
      ASSERT_TRUE(e);
      // Only the start is compared, as the text after the colon is the reason the fetch gave.
      EXPECT_EQ(e.text().rfind(c.install, 0), 0u) << e.text();
      // The line must end right after libnss3: libraries without a candidate are left out of the
      // command instead of making it fail.
      EXPECT_NE(logged.find("[test] apt-get -o DPkg::Lock::Timeout=300 "
                            "install -y -q --no-install-recommends libnss3\n"), std::string::npos)
          << logged;
    }
  }
  // The fake apt-get would have left a line with its name here; the lines of apt-cache don't match
  // the search.
  EXPECT_EQ(calls().find("apt-get"), std::string::npos) << "test mode runs no apt-get";

  testenv::WriteText(dir.sub("shell"), "", 0755);
  StringLog log;
  // The first place is missing and the second exists, so the search has to go on past a miss. One
  // hit is enough to finish without touching packages or the download.
  hostagent::ShotSetupPlaces found{{dir.sub("none"), dir.sub("shell")}, osRelease("debian"), hostagent::cftSource()};
  EXPECT_FALSE(hostagent::shotSetup(log, found));
  EXPECT_EQ(log.text, "Vorschau-Werkzeug ist schon installiert.\n");
}

TEST(CfTDownload, TheStableChannelsLastLinux64ShellInsideThePrefix) {
  const std::string prefix = "https://store.test/";
  struct Case {
    const char* list;
    std::string url;
  } cases[] = {
      {R"({"channels":{"Stable":{"version":"140.0.1","downloads":{"chrome-headless-shell":[
          {"platform":"linux64","url":"https://store.test/a.zip"},{"platform":"mac-arm64","url":"https://store.test/m.zip"},
          {"platform":"linux64","url":"https://store.test/b.zip"}],"chrome":[{"platform":"linux64","url":"https://store.test/c.zip"}]}},
          "Beta":{"version":"141"}},"timestamp":"x"})",
       "https://store.test/b.zip"},
      {R"({"channels":{"Beta":{"version":"141","downloads":{"chrome-headless-shell":[{"platform":"linux64","url":"https://store.test/b.zip"}]}}}})",
       ""},
      {R"({"channels":{"Stable":{"version":"140","downloads":{"chrome-headless-shell":[{"platform":"win64","url":"https://store.test/w.zip"}]}}}})",
       ""},
      {R"({"channels":{"Stable":{"version":"140","downloads":{"chrome-headless-shell":[{"platform":"linux64","url":"https://store.test.evil/b.zip"}]}}}})",
       ""},
      {R"({"channels":{"Stable":{"version":"140","downloads":{"chrome-headless-shell":[{"platform":"linux64","url":"http://store.test/b.zip"}]}}}})",
       ""},
  };
  // In the first list b.zip wins over a.zip because it comes later, and c.zip is ignored because
  // it belongs to another download. The others give no address for want of a Stable channel, of a
  // linux64 entry, of the right host and of https.
  for (const auto& c : cases) {
    hostagent::CfTList list;
    // The list must parse, or an empty address below would prove nothing about the selection. Keys
    // the installer has no use for, such as timestamp, must not be an error.
    ASSERT_FALSE(base::json::Unmarshal(c.list, list)) << c.list;
    EXPECT_EQ(hostagent::cftDownload(list, prefix).url, c.url) << c.list;
  }
}

TEST(MissingLibs, TheNamesOfTheLinesWithoutALibrary) {
  // The input has the form of ldd output. The vdso line has no arrow and no file, yet it does not
  // count as missing; only "not found" does, and the names keep their order.
  EXPECT_EQ(hostagent::missingLibs("\tlinux-vdso.so.1 (0x00007ff)\n\tlibnss3.so => not found\n"
                                   "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007f)\n\tlibgbm.so.1 => not found\n"),
            (std::vector<std::string>{"libnss3.so", "libgbm.so.1"}));
  EXPECT_EQ(hostagent::missingLibs("\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x1)\n"), std::vector<std::string>{});
}

TEST_F(ShotSetupTest, UnzipConfinesEveryEntryToTheTarget) {
  // Paths are resolved before they are judged: "shell/./sub/../x" becomes shell/x, and "/abs/y" is
  // taken as relative to the target. Only a path that climbs above the target is an error. Entries
  // are written as they come, so "ok" is still there after the bad entry behind it.
  struct Case {
    std::vector<TarEntry> entries;
    std::string error;
    std::vector<std::string> files;  // that exist afterwards, below the target
  } cases[] = {
      {{{"shell/", "", TarEntry::Folder}, {"shell/run", "#!", TarEntry::File, "", 0750}, {"shell/data.pak", "d"},
        {"shell/./sub/../x", "x"}, {"/abs/y", "y"}, {"shell/link", "", TarEntry::Symlink, "/etc/passwd"}},
       "",
       {"shell/run", "shell/data.pak", "shell/x", "abs/y"}},
      {{{"ok", "1"}, {"../evil", "2"}}, "ungültiger Pfad im Archiv", {"ok"}},
      {{{"a/../../evil", "2"}}, "ungültiger Pfad im Archiv", {}},
  };
  for (const auto& c : cases) {
    const std::string target = dir.sub("out");
    // Files left by the previous case would otherwise satisfy the checks below.
    testenv::RemoveAll(target);
    testenv::WriteText(dir.sub("a.zip"), testenv::Zip(c.entries));
    const base::Error e = hostagent::unzipTo(dir.sub("a.zip"), target);
    EXPECT_EQ(e ? e.text() : "", c.error);
    for (const auto& f : c.files) EXPECT_TRUE(base::FileExists(target + "/" + f)) << f;
    // "../evil" seen from out is exactly this path, so a file here would mean that an entry had
    // escaped.
    EXPECT_FALSE(base::FileExists(dir.sub("evil")));
  }
  struct stat st;
  testenv::RemoveAll(dir.sub("out"));
  // Both modes differ from the expected ones, which shows that the archive's mode is reduced to
  // 0755 or 0644 and not copied: 0700 becomes 0755, 0600 becomes 0644.
  testenv::WriteText(dir.sub("a.zip"), testenv::Zip({{"bin", "#!", TarEntry::File, "", 0700}, {"txt", "t", TarEntry::File, "", 0600},
                                                     {"lnk", "", TarEntry::Symlink, "bin"}}));
  ASSERT_FALSE(hostagent::unzipTo(dir.sub("a.zip"), dir.sub("out")));
  ASSERT_EQ(::stat(dir.sub("out/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "any execute bit gives 0755";
  ASSERT_EQ(::stat(dir.sub("out/txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // lstat looks at the link itself; stat would follow it and report on bin instead.
  EXPECT_NE(::lstat(dir.sub("out/lnk").c_str(), &st), 0) << "links are skipped";

  // Begins with the signature of a zip entry but has no usable content, so the failure comes from
  // reading the archive.
  testenv::WriteText(dir.sub("bad.zip"), "PK\x03\x04 kaputt");
  const base::Error bad = hostagent::unzipTo(dir.sub("bad.zip"), dir.sub("out2"));
  EXPECT_EQ(bad.text().rfind("Archiv beschädigt: ", 0), 0u) << bad.text();
}

// The download path against the stand-in site.
class CfTInstall : public ShotSetupTest {
 protected:
  void SetUp() override {
    ShotSetupTest::SetUp();
    // The handler looks into files at each request, so a test can publish or erase after the
    // server has started. Paths that aren't in the map answer 404.
    server = std::make_unique<testenv::HttpsServer>([this](const testenv::HttpsServer::Request& r) {
      testenv::HttpsServer::Reply reply;
      auto it = files.find(r.path);
      if (it == files.end()) {
        reply.status = 404;
        reply.body = "not found";
      } else {
        reply.body = it->second;
      }
      return reply;
    });
    trust = std::make_unique<testenv::TrustCert>(server->certFile());
    src.listURL = server->url("/cft/list.json");
    src.storagePrefix = server->url("/store/");
    // Only the parent folder is made here; a test that wants a previous installation creates this
    // one itself.
    src.dir = dir.sub("opt/kovra-headless");
    ASSERT_FALSE(base::MkdirAll(dir.sub("opt"), 0755));
    // Some libraries are listed under their t64 name and some under the plain one, so the
    // installer has to find out for each which name this release knows.
    candidates("libnss3\nlibnspr4\nlibatk1.0-0t64\nlibasound2\nlibxcb1\nca-certificates\n");
  }
  // The server must stop here and not in the destructor: files is declared after it and would be
  // destroyed first, while the handler still refers to it.
  void TearDown() override {
    trust.reset();
    server.reset();
    ShotSetupTest::TearDown();
  }
  // Sets archive, version list and digest together so that they agree. A given url changes only
  // the address in the list, the archive stays at its usual path. Any change to src.sha256 has to
  // come after this call, which overwrites it.
  void publish(const std::string& zip, const std::string& url = "") {
    files["/store/140/cft.zip"] = zip;
    files["/cft/list.json"] =
        R"({"channels":{"Stable":{"version":"140.0.7339.80","downloads":{"chrome-headless-shell":[{"platform":"linux64","url":")" +
        (url.empty() ? server->url("/store/140/cft.zip") : url) + R"("}]}}}})";
    src.sha256 = testenv::SHA256Hex(zip);
  }
  // Laid out as the installer expects it, with the program in a folder of its own. The link to
  // /etc is there to be skipped.
  static std::string shellZip(const std::string& elf) {
    return testenv::Zip({{"chrome-headless-shell-linux64/", "", TarEntry::Folder},
                         {"chrome-headless-shell-linux64/chrome-headless-shell", elf, TarEntry::File, "", 0755},
                         {"chrome-headless-shell-linux64/resources.pak", "pak"},
                         {"chrome-headless-shell-linux64/lib", "", TarEntry::Symlink, "/etc"}});
  }
  // Holds only after an installation; src.dir plus the path inside the archive.
  std::string shell() const { return src.dir + "/chrome-headless-shell-linux64/chrome-headless-shell"; }

  std::unique_ptr<testenv::HttpsServer> server;
  std::unique_ptr<testenv::TrustCert> trust;
  std::map<std::string, std::string> files;
  hostagent::CfTSource src;
};

TEST_F(CfTInstall, InstallsThePinnedShellAndItsLibraries) {
  if (::geteuid() != 0) GTEST_SKIP() << "the library check runs as nobody: needs root";
  // A real program is needed because the library check loads it; /bin/true is small and its
  // libraries are present.
  publish(shellZip(fileBytes("/bin/true")));
  ASSERT_FALSE(base::MkdirAll(src.dir, 0755));
  // Stands for the previous installation, which must be gone afterwards.
  testenv::WriteText(src.dir + "/old", "voriges");
  StringLog log;
  const base::Error e = hostagent::installCfT(log, src);
  ASSERT_FALSE(e) << e.text() << "\n" << log.text;
  // Compared as a whole, which also fixes the order: libraries, version list, download, and the
  // final path last.
  EXPECT_EQ(log.text,
            "Installiere Bibliotheken für den Headless-Browser …\n"
            // libasound2t64 has no candidate on this release, libasound2 has.
            "$ apt-get -o DPkg::Lock::Timeout=300 "
            "install -y -q --no-install-recommends libnss3 libnspr4 libatk1.0-0t64 libasound2 libxcb1 "
            "ca-certificates\n"
            "Suche aktuelle Version von Chrome for Testing …\n"
            "Lade Chrome Headless Shell 140.0.7339.80 …\n"
            "Fertig: " + shell() + "\n");
  // The log above only shows the announced command; this shows that it was really run.
  EXPECT_NE(calls().find("apt-get -o DPkg::Lock::Timeout=300 "
                         "install -y -q --no-install-recommends libnss3 "), std::string::npos) << calls();
  EXPECT_EQ(fileBytes(shell()), fileBytes("/bin/true"));
  struct stat st;
  ASSERT_EQ(::stat(shell().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(base::FileExists(src.dir + "/old")) << "the previous installation is replaced";
  EXPECT_NE(::lstat((src.dir + "/chrome-headless-shell-linux64/lib").c_str(), &st), 0);
  // The new files are prepared in this neighbouring folder, which must not be left behind.
  EXPECT_FALSE(base::FileExists(src.dir + ".neu"));
  // TMPDIR points to this folder, so a forgotten download would show up here.
  EXPECT_EQ(entries(dir.sub("tmp")), std::vector<std::string>{}) << "the download is removed";
}

TEST_F(CfTInstall, WithoutADigestSetTheShellFromTheStorageHostIsInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "the library check runs as nobody: needs root";
  publish(shellZip(fileBytes("/bin/true")));
  // Cleared after publish(), which has just set a matching digest. The address must still lie
  // inside the storage prefix.
  src.sha256.clear();
  StringLog log;
  const base::Error e = hostagent::installCfT(log, src);
  ASSERT_FALSE(e) << e.text() << "\n" << log.text;
  EXPECT_EQ(fileBytes(shell()), fileBytes("/bin/true"));
  EXPECT_NE(log.text.find("Fertig: " + shell() + "\n"), std::string::npos) << log.text;
}

TEST_F(CfTInstall, AShellWithUnresolvedLibrariesIsNamedAndStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "the library check runs as nobody: needs root";
  const std::string ls = fileBytes("/bin/ls");
  // Without this name in ls the renaming would change nothing, and the test would fail further
  // down with a misleading message.
  ASSERT_NE(ls.find(std::string("libselinux.so.1") + '\0'), std::string::npos) << "this test needs an ls linked to libselinux";
  // Two libraries are renamed to show that the message lists all missing ones, in order and
  // separated by commas. The new names have the length of the old ones, as withMissingLibs needs.
  publish(shellZip(withMissingLibs(ls, {{"libselinux.so.1", "libqelinux.so.1"}, {"libc.so.6", "libq.so.6"}})));
  StringLog log;
  const base::Error e = hostagent::installCfT(log, src);
  EXPECT_EQ(e.text(), "es fehlen Bibliotheken: libqelinux.so.1, libq.so.6");
  // The library check comes after the new files are in place, so its error leaves the shell
  // installed, unlike the failures in the next test.
  EXPECT_TRUE(base::FileExists(shell()));
}

TEST_F(CfTInstall, FailuresStopBeforeAnythingIsReplaced) {
  // Three bytes will do for a program, because each case fails before the library check. For the
  // same reason this test doesn't need root.
  const std::string good = shellZip("ELF");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"no list", [&] { files.erase("/cft/list.json"); }, "Versionsliste nicht abrufbar: HTTP 404"},
      {"outside the prefix", [&] { publish(good, "https://127.0.0.2:1/store/140/cft.zip"); }, "kein Download für linux64 gefunden"},
      {"download missing", [&] { files.erase("/store/140/cft.zip"); }, "Download fehlgeschlagen: HTTP 404"},
      {"other digest", [&] { src.sha256 = testenv::SHA256Hex("anderes Archiv"); }, "Prüfsumme des Downloads stimmt nicht"},
      {"no digest set, entry outside",
       [&] {
         // publish() also sets a matching digest, so it has to be cleared afterwards. Two levels
         // above src.dir is the test folder itself, where the check for evil looks.
         publish(testenv::Zip({{"../../evil", "2"}}));
         src.sha256.clear();
       },
       "ungültiger Pfad im Archiv"},
      {"entry outside", [&] { publish(testenv::Zip({{"chrome-headless-shell-linux64/x", "1"}, {"../../evil", "2"}})); },
       "ungültiger Pfad im Archiv"},
  };
  for (const auto& c : cases) {
    // Restores archive, list and digest, so each case starts from a valid download and arrange()
    // spoils just one part of it.
    publish(good);
    c.arrange();
    testenv::RemoveAll(src.dir);
    ASSERT_FALSE(base::MkdirAll(src.dir, 0755));
    testenv::WriteText(src.dir + "/old", "voriges");
    StringLog log;
    EXPECT_EQ(hostagent::installCfT(log, src).text(), c.error) << c.name;
    // The old file must survive with its content, since the previous installation may only be
    // replaced once the new one is completely unpacked.
    EXPECT_EQ(testenv::ReadText(src.dir + "/old"), "voriges") << c.name;
    // In the last case a valid entry comes before the bad one, so unpacking has already begun and
    // its folder has to be removed again.
    EXPECT_FALSE(base::FileExists(src.dir + ".neu")) << c.name;
    EXPECT_FALSE(base::FileExists(dir.sub("evil"))) << c.name;
    EXPECT_EQ(entries(dir.sub("tmp")), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
