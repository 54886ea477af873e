// The safety dump before a drop: a complete gzip file or none at all, and no
// drop unless the dump is complete.
#include "hosting/hostagent/db/dump.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <random>

#include <gtest/gtest.h>

#include "hosting/hostagent/db/databases.h"
#include "hosting/hostagent/db/fake_client.h"
#include "re2/re2.h"
#include "support/gzip_text.h"

namespace hostagent {
namespace {

using hostagent_test::FakeClient;

std::vector<std::string> archiveFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

class Dump : public FakeClient {
 protected:
  // A dump text of about n bytes; random digits compress badly.
  std::string dumpText(size_t n, bool random = false) {
    std::string text = "-- MariaDB dump\nCREATE DATABASE `shop`;\n";
    // The fixed seed gives the same text on every run.
    std::mt19937 gen(7);
    while (text.size() < n) {
      text += "INSERT INTO t VALUES (";
      text += random ? std::to_string(gen()) : "1";
      text += ");\n";
    }
    testenv::WriteText(dir_.sub("dump.sql"), text);
    ::setenv("FAKE_DUMP_FILE", dir_.sub("dump.sql").c_str(), 1);
    return text;
  }
  // Lies below PANEL_DATA, which the base fixture sets. The fixture does not create this folder;
  // the dump has to.
  std::string archiveDir() const { return dir_.sub("data/db-archive"); }
};

TEST_F(Dump, CompleteDumpIsAPrivateGzipFileNamedAfterDatabaseAndTime) {
  const std::string text = dumpText(3 << 20, true);
  ::setenv("FAKE_DUMP_ERR", "Warning: something harmless", 1);
  // The dump program prints a warning but exits with 0, so the warning alone must not make the
  // dump fail.
  auto path = dump("shop", std::chrono::minutes(1));
  ASSERT_FALSE(path.err) << path.err.text();
  EXPECT_TRUE(RE2::FullMatch(path.value, RE2::QuoteMeta(archiveDir()) + R"(/shop-\d{8}-\d{6}\.sql\.gz)")) << path.value;
  EXPECT_EQ(testenv::GunzipFile(path.value), text);
  struct stat st;
  ASSERT_EQ(::stat(path.value.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(archiveDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(dumpCalls(), "ARGS --single-transaction --routines --triggers --databases shop\n");
}

TEST_F(Dump, DeleteDropsAfterTheDumpAndAnswersItsPath) {
  dumpText(1000);
  auto archive = deleteDatabase("shop", "shopuser", std::chrono::minutes(1));
  ASSERT_FALSE(archive.err) << archive.err.text();
  EXPECT_EQ(archiveFiles(archiveDir()).size(), 1u);
  const std::vector<std::string> sent = sql();
  // The database and its account go in one text, so the client runs just once for both.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("DROP DATABASE IF EXISTS `shop`;\nDROP USER IF EXISTS 'shopuser'@'localhost';\nFLUSH PRIVILEGES;"),
            std::string::npos);
  EXPECT_EQ(deleteDatabase("Shop", "shop").err.text(), "ungültiger Name");
}

// Whatever goes wrong, the archive folder holds no partial file and the
// database is not dropped.
TEST_F(Dump, FailedDumpDropsNothingAndLeavesNoFile) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // a part of the error text
  };
  // In the first case the error must carry the mariadb-dump line and not the warning before it.
  // The second prints nothing, so the exit status has to serve as the reason.
  const Case cases[] = {
      {"dump program fails",
       [&] {
         dumpText(5000);
         ::setenv("FAKE_DUMP_ERR", "Warning: x\nmariadb-dump: Got error: 1049: \"Unknown database 'shop'\"", 1);
         ::setenv("FAKE_DUMP_EXIT", "2", 1);
       },
       "Sicherung fehlgeschlagen: mariadb-dump: Got error: 1049: \"Unknown database 'shop'\""},
      {"dump program fails silently", [&] { ::setenv("FAKE_DUMP_EXIT", "3", 1); },
       "Sicherung fehlgeschlagen: exit status 3"},
      {"dump outlives its time", [&] { ::setenv("FAKE_DUMP_SLEEP", "5", 1); }, "abgebrochen – die Datenbank bleibt bestehen"},
  };
  for (const auto& c : cases) {
    // Clears what the case before has set; otherwise its exit status or error text would carry
    // over into the next one.
    for (const char* v : {"FAKE_DUMP_ERR", "FAKE_DUMP_EXIT", "FAKE_DUMP_SLEEP", "FAKE_DUMP_FILE"}) ::unsetenv(v);
    c.arrange();
    testenv::RemoveAll(bin() + "/calls.log");
    // The limit of 1.5 s cuts off the case that sleeps for 5 s and leaves the others time to fail
    // by themselves.
    auto archive = deleteDatabase("shop", "shop", std::chrono::milliseconds(1500));
    ASSERT_TRUE(archive.err) << c.name;
    EXPECT_NE(archive.err.text().find(c.error), std::string::npos) << c.name << ": " << archive.err.text();
    EXPECT_TRUE(archiveFiles(archiveDir()).empty()) << c.name;
    EXPECT_TRUE(sql().empty()) << c.name << ": nothing dropped";
  }
}

TEST_F(Dump, WriteFailureOfTheCompressedFileDropsNothing) {
  dumpText(1 << 20, true);
  // The file may not grow past 64 KiB: the compressed dump's writes fail.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets a write past the limit fail with an
  // error that the dump can report.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // Copies the old limits so that the hard limit stays as it was and the soft one can be raised
  // again afterwards.
  struct rlimit small = old;
  // The dump has about 30000 lines with a random 32-bit number each, some 120 KB even at best
  // compression, so the file must run into this limit of 65536 bytes.
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto archive = deleteDatabase("shop", "shop", std::chrono::minutes(1));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // The checks that can leave the test come after limit and handler are restored, or later tests
  // would inherit them.
  ASSERT_TRUE(archive.err);
  EXPECT_EQ(archive.err.text().rfind("Sicherung fehlgeschlagen: ", 0), 0u) << archive.err.text();
  EXPECT_TRUE(archiveFiles(archiveDir()).empty());
  EXPECT_TRUE(sql().empty());
}

TEST_F(Dump, LinkPlantedAsArchiveFolderIsNotFollowed) {
  dumpText(1000);
  testenv::TempDir elsewhere;
  ::mkdir(dir_.sub("data").c_str(), 0755);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), archiveDir().c_str()), 0);
  auto archive = deleteDatabase("shop", "shop", std::chrono::minutes(1));
  EXPECT_TRUE(archive.err);
  // The folder behind the link must stay empty; an error alone would not show that nothing was
  // written there.
  EXPECT_TRUE(archiveFiles(elsewhere.path()).empty());
  EXPECT_TRUE(sql().empty());
}

}  // namespace
}  // namespace hostagent
