// The outside PHP archive against a stand-in on a loopback HTTPS port, with
// dpkg, apt-get, apt-cache and add-apt-repository replaced by scripts that
// record their calls: the release check, the keyring download that must
// match its pinned digest, the source files written and taken out again.
#include "hosting/hostagent/php/php_archive.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "hosting/hostagent/init.h"
#include "hosting/hostagent/php/archive_download.h"
#include "support/https_server.h"
#include "support/testenv.h"
#include "support/text_writer.h"
#include "web/cert.h"
#include "web/http/server.h"

namespace {

using hostagent::PHPArchive;

// Calculated here with OpenSSL directly, so the expected digest does not come from the code under
// test. EVP_Digest sets len to the 32 bytes that SHA-256 uses of the larger buffer.
std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

using StringLog = testenv::TextWriter;

// The archive's web server: a release index per codename, the keyring
// package, and a list of what was asked.
struct ArchiveSite {
  // Guards requests, which the server's side fills while the test reads it.
  std::mutex mu;
  std::vector<std::string> requests;  // "HEAD /php/dists/bookworm/Release"
  // Maps a path to its body. SetUp fills it before the server starts and nothing changes it later,
  // so the handler reads it without the lock.
  std::map<std::string, std::string> files;

  void handle(web::Request& r, web::Response& w) {
    {
      // The lock covers only the entry in the list and is released before the reply is written.
      // Requests that end in a 404 or a redirect are recorded as well.
      std::lock_guard<std::mutex> l(mu);
      requests.push_back(r.method + " " + r.path);
    }
    // Redirects to the keyring on the same HTTPS server, for the check that such a redirect is
    // followed.
    if (r.path == "/moved.deb") {
      w.header().set("Location", "/keyring.deb");
      w.writeHeader(302);
      return;
    }
    auto f = files.find(r.path);
    // A 404 for a Release file is how the archive says that it does not serve a codename, so
    // leaving a path out of files is enough to play an unserved release.
    if (f == files.end()) {
      w.writeHeader(404);
      (void)w.write("not found");
      return;
    }
    (void)w.write(f->second);
  }
  // Returns a copy made under the lock, so a test can look at it while the server goes on
  // recording.
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> l(mu);
    return requests;
  }
};

// Starts like the ar archive that a .deb is, but is no real package: the dpkg in these tests only
// copies it, so just the exact bytes and their digest matter.
const char* const kKeyring = "!<arch>\ndebian-binary   Schlüsselpaket des Archivs\n";

// Every test gets its own server, folders and scripts. The code under test reaches them through
// three ways only: the addresses in archive, the PATH with the scripts in front, and TMPDIR for
// downloads.
class PHPArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("PANEL_DRYRUN");
    hostagent::Init();
    ::setenv("PANEL_ETC", dir.sub("etc").c_str(), 1);
    testing::internal::CaptureStderr();
    // The pair is created below PANEL_ETC, which points into the test's folder for just this call.
    auto pair = web::loadOrCreateCert();
    (void)testing::internal::GetCapturedStderr();
    ::unsetenv("PANEL_ETC");
    ASSERT_FALSE(pair.err) << pair.err.text();
    // The server's own certificate serves as the authority file, so clients accept this server
    // while trust is held.
    testenv::WriteText(dir.sub("ca.pem"), pair.value.certPEM);

    // Debian's side serves only bookworm and the PPA's side only noble; any other pair of system
    // and codename gets a 404.
    site.files["/php/dists/bookworm/Release"] = "Origin: Kopa\n";
    site.files["/ppa/dists/noble/Release"] = "Origin: PPA\n";
    site.files["/keyring.deb"] = kKeyring;
    // Port 0 lets the system choose a free port, so the address can be put together only after
    // Start.
    server = std::make_unique<web::http::TLSServer>(web::http::ServerSettings{"127.0.0.1:0"}, pair.value.certPEM,
                                                    pair.value.keyPEM,
                                                    [this](web::Request& r, web::Response& w) { site.handle(r, w); });
    ASSERT_FALSE(server->Start());
    base = "https://127.0.0.1:" + std::to_string(server->Port());

    ASSERT_EQ(::mkdir(dir.sub("sources").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.sub("tmp").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.sub("bin").c_str(), 0755), 0);
    archive.Packager = "Kopa";
    // Both archive addresses end in a slash because dists/<codename>/Release is appended directly.
    archive.DebianURL = base + "/php/";
    archive.KeyringURL = base + "/keyring.deb";
    // Matches the served bytes, so tests that want a mismatch replace this value and not the
    // package.
    archive.KeyringSHA256 = sha256Hex(kKeyring);
    archive.KeyringFile = "/usr/share/keyrings/kopa-archive-keyring.gpg";
    archive.PPA = "ppa:veltan/php";
    archive.PPAURL = base + "/ppa/";
    archive.SourcesDir = dir.sub("sources");
    trust = std::make_unique<testenv::TrustCert>(dir.sub("ca.pem"));

    // Every program records its arguments; dpkg also what it was given.
    const std::string calls = dir.sub("calls");
    fake("dpkg", "cp \"$2\" " + dir.sub("installed.deb") + "\n");
    // Fails only for update and only while the file update-fails exists; install goes through
    // either way. The spaces around $* make the pattern match update as a whole word, even as the
    // last argument.
    fake("apt-get", "case \" $* \" in *\" update \"*) if [ -e " + dir.sub("update-fails") +
                        " ]; then echo 'E: Das Depot ist nicht signiert.' >&2; exit 100; fi;; esac\n");
    // The 8.2 in this answer is the version that the message about an unserved release names.
    fake("apt-cache", "echo 'php8.2-fpm - server-side, HTML-embedded scripting language (FPM-CGI binary)'\n");
    // Leaves two files, a .list and a .sources, so a rollback has to find more than one new file.
    fake("add-apt-repository", "touch " + dir.sub("sources/veltan-ubuntu-php-noble.list") + " " +
                                   dir.sub("sources/veltan-ubuntu-php-noble.sources") + "\n");
    // The scripts' folder goes in front of the old PATH: the fakes are found first, while they can
    // still call cp and touch themselves.
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.sub("bin") + ":" + oldPath).c_str(), 1);
    ::setenv("TMPDIR", dir.sub("tmp").c_str(), 1);
  }

  void TearDown() override {
    trust.reset();
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("TMPDIR");
    // The server is null when an assertion stopped SetUp early, because TearDown runs in that case
    // too.
    if (server) server->Stop();
  }

  // The call is recorded before the body runs, so a script that exits with an error is still in
  // the list.
  void fake(const std::string& name, const std::string& body) {
    testenv::WriteText(dir.sub("bin/" + name), "#!/bin/sh\necho \"" + name + " $*\" >>" + dir.sub("calls") + "\n" + body,
                       0755);
  }

  // One line per call, in the order they were made, each with the program's name and its
  // arguments.
  std::string calls() const { return testenv::ReadText(dir.sub("calls")); }

  // Sorted, because readdir promises no order. A folder that cannot be opened gives an empty list.
  std::vector<std::string> entries(const std::string& sub) const {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.sub(sub).c_str());
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  testenv::TempDir dir;
  // Declared before server and therefore destroyed after it: the server's handler uses this
  // object.
  ArchiveSite site;
  std::unique_ptr<web::http::TLSServer> server;
  std::unique_ptr<testenv::TrustCert> trust;  // the stand-in's certificate
  PHPArchive archive;
  std::string base;  // the stand-in's address
  std::string oldPath;
};

TEST_F(PHPArchiveTest, SourceFilesOfTheArchive) {
  EXPECT_FALSE(hostagent::repoEnabled(archive));
  EXPECT_TRUE(hostagent::repoFiles(archive).empty());
  // The system's own source file lies in the same folder and must not count as the archive.
  testenv::WriteText(dir.sub("sources/debian.sources"), "Types: deb\n");
  EXPECT_FALSE(hostagent::repoEnabled(archive));
  // Each of these names has to be enough by itself, so the file is removed again before the next
  // one is tried.
  for (const char* name : {"kopa-php.list", "php.list", "veltan-ubuntu-php-noble.sources"}) {
    testenv::WriteText(dir.sub(std::string("sources/") + name), "deb x\n");
    EXPECT_TRUE(hostagent::repoEnabled(archive)) << name;
    ::unlink(dir.sub(std::string("sources/") + name).c_str());
  }
  for (const char* name : {"kopa-php.list", "php.list", "veltan-ubuntu-php-noble.sources", "veltan-b.list"}) {
    testenv::WriteText(dir.sub(std::string("sources/") + name), "deb x\n");
  }
  // The order is part of the result and is not alphabetical as a whole: the veltan files come
  // first, sorted among themselves, then php.list and kopa-php.list.
  EXPECT_EQ(hostagent::repoFiles(archive),
            (std::vector<std::string>{dir.sub("sources/veltan-b.list"), dir.sub("sources/veltan-ubuntu-php-noble.sources"),
                                      dir.sub("sources/php.list"), dir.sub("sources/kopa-php.list")}));
}

// A 404 is a plain "no" without an error. An unknown system and an empty codename are answered
// without asking, and ubuntu with bookworm is looked up at the PPA, where only noble exists.
TEST_F(PHPArchiveTest, ReleaseIndexDecidesWhetherTheSystemIsServed) {
  struct Case {
    const char* id;
    const char* codename;
    bool supported;
    const char* asked;  // "" when nothing may be asked
  } cases[] = {
      {"debian", "bookworm", true, "HEAD /php/dists/bookworm/Release"},
      {"debian", "trixie", false, "HEAD /php/dists/trixie/Release"},
      {"ubuntu", "noble", true, "HEAD /ppa/dists/noble/Release"},
      {"ubuntu", "bookworm", false, "HEAD /ppa/dists/bookworm/Release"},
      {"fedora", "40", false, ""},
      {"debian", "", false, ""},
  };
  for (const auto& c : cases) {
    // The list keeps growing over the cases, so each one compares with the count before its own
    // call: exactly one more request, or none.
    const size_t before = site.asked().size();
    auto r = hostagent::repoSupported(archive, c.id, c.codename);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, c.supported) << c.id << " " << c.codename;
    const auto asked = site.asked();
    if (*c.asked) {
      ASSERT_EQ(asked.size(), before + 1) << c.id << " " << c.codename;
      EXPECT_EQ(asked.back(), c.asked);
    } else {
      EXPECT_EQ(asked.size(), before) << c.id << " " << c.codename;
    }
  }
  // An unreachable archive must be told apart from an unserved release: here the certificate is
  // unknown, so the result is an error and not false.
  trust.reset();
  {
    testenv::TrustCert system("/etc/ssl/certs/ca-certificates.crt");
    auto refused = hostagent::repoSupported(archive, "debian", "bookworm");
    EXPECT_EQ(refused.err.text().rfind("PHP-Repository nicht erreichbar: ", 0), 0u) << refused.err.text();
  }
  // Trust is restored before the server stops, so the second failure comes from the missing server
  // and not from the certificate again.
  trust = std::make_unique<testenv::TrustCert>(dir.sub("ca.pem"));
  server->Stop();
  auto gone = hostagent::repoSupported(archive, "debian", "bookworm");
  EXPECT_EQ(gone.err.text().rfind("PHP-Repository nicht erreichbar: ", 0), 0u) << gone.err.text();
}

TEST_F(PHPArchiveTest, KeyringLandsInAFolderOfItsOwnOnlyWhenItsDigestMatches) {
  // The same package is fetched twice into one parent folder. Each download gets a folder of its
  // own, so two running at once cannot overwrite each other's file.
  auto first = hostagent::downloadChecked(archive.KeyringURL, archive.KeyringSHA256, dir.sub("tmp"));
  ASSERT_FALSE(first.err) << first.err.text();
  // The digest is compared without regard to case.
  auto second = hostagent::downloadChecked(archive.KeyringURL, base::ToUpper(archive.KeyringSHA256), dir.sub("tmp"));
  ASSERT_FALSE(second.err) << second.err.text();
  EXPECT_NE(first.value.dir, second.value.dir);
  EXPECT_EQ(base::Dir(first.value.file), first.value.dir);
  EXPECT_EQ(base::Base(first.value.file), "keyring.deb");
  EXPECT_EQ(testenv::ReadText(first.value.file), kKeyring);
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link in place of the folder or the file would
  // not pass for it.
  ASSERT_EQ(::lstat(first.value.dir.c_str(), &st), 0);
  // Folder and file belong to the calling user alone, so no other account can exchange the package
  // between the digest check and dpkg.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::lstat(first.value.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // After a success the folder belongs to the caller, who has to remove it; after a failure
  // downloadChecked has already done so, as the loop below checks.
  hostagent::removeDownload(first.value);
  hostagent::removeDownload(second.value);
  EXPECT_TRUE(entries("tmp").empty());

  // An empty error means that the call must fail but its wording is left open. The entry with
  // moved is the exception: it is expected to succeed.
  struct Case {
    std::string url, sha, error;
  } refused[] = {
      {archive.KeyringURL, sha256Hex("ein anderes Paket"),
       "SHA-256 stimmt nicht (erwartet " + sha256Hex("ein anderes Paket") + ", erhalten " + archive.KeyringSHA256 + ")"},
      {archive.DebianURL + "fehlt.deb", archive.KeyringSHA256, "HTTP 404"},
      {"http://127.0.0.1:" + std::to_string(server->Port()) + "/keyring.deb", archive.KeyringSHA256, ""},
      {base + "/moved.deb", archive.KeyringSHA256, ""},
  };
  for (const auto& c : refused) {
    auto r = hostagent::downloadChecked(c.url, c.sha, dir.sub("tmp"));
    if (c.url.find("moved") != std::string::npos) {
      EXPECT_FALSE(r.err) << "an https redirect is followed: " << r.err.text();
      if (!r.err) hostagent::removeDownload(r.value);
      continue;
    }
    ASSERT_TRUE(r.err) << c.url;
    if (!c.error.empty()) {
      EXPECT_EQ(r.err.text(), c.error);
    }
    EXPECT_TRUE(entries("tmp").empty()) << c.url << ": nothing left behind";
  }
}

TEST_F(PHPArchiveTest, DebianArchiveAdded) {
  StringLog log;
  const hostagent::OSTarget os{"debian", "bookworm", "Debian GNU/Linux 12 (bookworm) (bookworm)"};
  base::Error e = hostagent::enableRepoFor(log, archive, os);
  ASSERT_FALSE(e) << e.text() << "\n" << log.text;
  // The download is gone by now, so the copy made by the dpkg script is compared.
  EXPECT_EQ(testenv::ReadText(dir.sub("installed.deb")), kKeyring) << "dpkg got the checked package";
  // signed-by limits the keyring to this one source, so its key does not vouch for packages from
  // other archives. The path has to be the one where the keyring package puts its file.
  EXPECT_EQ(testenv::ReadText(dir.sub("sources/php.list")),
            "deb [signed-by=/usr/share/keyrings/kopa-archive-keyring.gpg] " + archive.DebianURL + " bookworm main\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.sub("sources/php.list").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(entries("tmp").empty()) << "the download's folder is gone after dpkg";
  EXPECT_EQ(log.text.rfind("Richte das PHP-Repository für Debian GNU/Linux 12 (bookworm) (bookworm) ein …\n", 0), 0u)
      << log.text;
  const std::string ran = calls();
  // Only the start of the path is compared, since the folder's name differs from run to run.
  EXPECT_NE(ran.find("dpkg -i " + dir.sub("tmp/")), std::string::npos) << ran;
  EXPECT_NE(ran.find("apt-get -o DPkg::Lock::Timeout=300 update -q\n"), std::string::npos) << ran;

  // Configured now: a second call changes nothing and asks nobody.
  const size_t asked = site.asked().size();
  ASSERT_FALSE(hostagent::enableRepoFor(log, archive, os));
  // The existing php.list is recognised first, so not even the Release file is requested again.
  EXPECT_EQ(site.asked().size(), asked);
  EXPECT_EQ(calls(), ran);
}

TEST_F(PHPArchiveTest, WithoutADigestSetTheKeyringFromTheHTTPSSiteIsInstalled) {
  // An empty digest means that none is compared; the package is then tied to its site by the HTTPS
  // connection alone.
  archive.KeyringSHA256.clear();
  StringLog log;
  base::Error e = hostagent::enableRepoFor(log, archive, {"debian", "bookworm", "Debian 12"});
  ASSERT_FALSE(e) << e.text() << "\n" << log.text;
  EXPECT_EQ(testenv::ReadText(dir.sub("installed.deb")), kKeyring);
  EXPECT_EQ(testenv::ReadText(dir.sub("sources/php.list")),
            "deb [signed-by=/usr/share/keyrings/kopa-archive-keyring.gpg] " + archive.DebianURL + " bookworm main\n");
  EXPECT_TRUE(entries("tmp").empty());
}

TEST_F(PHPArchiveTest, AForeignKeyringIsNeverInstalled) {
  // The server still sends the usual package, so the expected digest is the wrong one and both
  // appear in the message, first the expected, then the received.
  archive.KeyringSHA256 = sha256Hex("das Paket, das veröffentlicht wurde");
  StringLog log;
  base::Error e = hostagent::enableRepoFor(log, archive, {"debian", "bookworm", "Debian 12"});
  EXPECT_EQ(e.text(), "Schlüssel des PHP-Repositorys nicht ladbar: SHA-256 stimmt nicht (erwartet " +
                          archive.KeyringSHA256 + ", erhalten " + sha256Hex(kKeyring) + ")");
  // The search is case-sensitive, so an apt-get line with DPkg::Lock::Timeout would not count as a
  // dpkg call.
  EXPECT_EQ(calls().find("dpkg"), std::string::npos) << calls();
  // The keyring is checked before a source file is written, so a failed check leaves nothing to
  // roll back.
  EXPECT_TRUE(entries("sources").empty());
  EXPECT_TRUE(entries("tmp").empty());
}

TEST_F(PHPArchiveTest, AFailedUpdateTakesOutExactlyTheNewSourceFiles) {
  // Stands for what the system had before. The rollback may remove only files of the archive that
  // this call has added, so this one has to stay.
  testenv::WriteText(dir.sub("sources/debian.sources"), "Types: deb\n");
  // Its mere existence makes every apt-get update fail from here on.
  testenv::WriteText(dir.sub("update-fails"), "");
  StringLog log;
  base::Error e = hostagent::enableRepoFor(log, archive, {"ubuntu", "noble", "Ubuntu 24.04 LTS (noble)"});
  // The message carries what apt-get wrote to stderr, after the program's name, so the reason
  // reaches the user along with the note that the change was undone.
  EXPECT_EQ(e.text(),
            "PHP-Repository konnte nicht eingebunden werden und wurde wieder entfernt: apt-get: E: Das Depot ist nicht "
            "signiert.");
  EXPECT_EQ(entries("sources"), (std::vector<std::string>{"debian.sources"}));
  EXPECT_NE(log.text.find("Entferne " + dir.sub("sources/veltan-ubuntu-php-noble.list") + " wieder …\n"), std::string::npos)
      << log.text;
  EXPECT_NE(log.text.find("Entferne " + dir.sub("sources/veltan-ubuntu-php-noble.sources") + " wieder …\n"),
            std::string::npos);
  EXPECT_EQ(log.text.find("debian.sources"), std::string::npos);
  // --no-update leaves the refresh to the separate apt-get call, where a failure is noticed. The
  // second update follows the removal, so the package lists no longer know the archive; it fails
  // here as well, and the message above is still returned.
  EXPECT_EQ(calls(),
            "apt-get -o DPkg::Lock::Timeout=300 install -y -q software-properties-common\n"
            "add-apt-repository -y --no-update ppa:veltan/php\n"
            "apt-get -o DPkg::Lock::Timeout=300 update -q\n"
            "apt-get -o DPkg::Lock::Timeout=300 update -q\n");
}

TEST_F(PHPArchiveTest, AnUnservedReleaseChangesNothing) {
  StringLog log;
  base::Error e = hostagent::enableRepoFor(log, archive, {"debian", "trixie", "Debian GNU/Linux 13 (trixie) (trixie)"});
  // The 8.2 is taken from the answer of the apt-cache script, so the user learns which versions
  // can be had without the archive.
  EXPECT_EQ(e.text(), "das PHP-Repository von Kopa unterstützt Debian GNU/Linux 13 (trixie) (trixie) noch nicht – "
                      "verfügbar sind nur die PHP-Versionen des Systems (8.2)");
  // The release is checked before the first line is logged, so a refusal leaves no trace of a
  // started setup.
  EXPECT_EQ(log.text, "");
  // The search is the only program run, and it only reads: no package is installed and no list
  // refreshed.
  EXPECT_EQ(calls(), "apt-cache search --names-only ^php[0-9]\\.[0-9]-fpm$\n");
  EXPECT_TRUE(entries("sources").empty());
  // An unknown system ends in the same message as an unserved codename, with its own display name
  // in it.
  EXPECT_EQ(hostagent::enableRepoFor(log, archive, {"fedora", "40", "Fedora 40"}).text(),
            "das PHP-Repository von Kopa unterstützt Fedora 40 noch nicht – verfügbar sind nur die PHP-Versionen des "
            "Systems (8.2)");
}

TEST(PHPArchiveSettings, OutsideAddressesAndThePinnedDigestCanBeReplaced) {
  // Cleared first, so values from the caller's environment cannot pass for the built-in ones.
  for (const char* v : {"PANEL_TEST_PHP_ARCHIVE_URL", "PANEL_TEST_PHP_KEYRING_URL", "PANEL_TEST_PHP_PPA_URL",
                        "PANEL_PHP_KEYRING_SHA256"}) {
    ::unsetenv(v);
  }
  const PHPArchive builtIn = hostagent::phpArchive();
  for (const std::string& url : {builtIn.DebianURL, builtIn.KeyringURL, builtIn.PPAURL}) {
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  }
  // The slash is needed because dists/ is appended without one.
  EXPECT_EQ(builtIn.DebianURL.back(), '/');
  EXPECT_EQ(builtIn.PPAURL.back(), '/');
  EXPECT_EQ(builtIn.KeyringSHA256, "") << "no digest is built in: the packager renews the keyring";
  EXPECT_EQ(builtIn.KeyringFile.rfind("/usr/share/keyrings/", 0), 0u);

  ::setenv("PANEL_TEST_PHP_ARCHIVE_URL", "https://127.0.0.1:9/php/", 1);
  ::setenv("PANEL_TEST_PHP_KEYRING_URL", "https://127.0.0.1:9/k.deb", 1);
  ::setenv("PANEL_TEST_PHP_PPA_URL", "https://127.0.0.1:9/ppa/", 1);
  ::setenv("PANEL_PHP_KEYRING_SHA256", (" " + base::ToUpper(sha256Hex("neu")) + "\n").c_str(), 1);
  // The settings are read from the environment at each call, so this result differs from builtIn
  // within one process. The digest was set with a space in front, in capitals and with a newline
  // behind, and has to come out trimmed and in lower case.
  const PHPArchive replaced = hostagent::phpArchive();
  EXPECT_EQ(replaced.DebianURL, "https://127.0.0.1:9/php/");
  EXPECT_EQ(replaced.KeyringURL, "https://127.0.0.1:9/k.deb");
  EXPECT_EQ(replaced.PPAURL, "https://127.0.0.1:9/ppa/");
  EXPECT_EQ(replaced.KeyringSHA256, sha256Hex("neu"));
  // None of the four variables changes the keyring's path, which has to fit what the package
  // installs.
  EXPECT_EQ(replaced.KeyringFile, builtIn.KeyringFile);
  // Cleared again, because the environment is shared by all tests of the process.
  for (const char* v : {"PANEL_TEST_PHP_ARCHIVE_URL", "PANEL_TEST_PHP_KEYRING_URL", "PANEL_TEST_PHP_PPA_URL",
                        "PANEL_PHP_KEYRING_SHA256"}) {
    ::unsetenv(v);
  }
}

}  // namespace
