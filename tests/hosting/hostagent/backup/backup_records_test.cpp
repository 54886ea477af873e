// Archive names, the manifest's form, retention and the listing with its
// local pruning.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/runner.h"
#include "base/files.h"
#include "hosting/hostagent/backup/backup_list.h"
#include "hosting/hostagent/backup/backup_meta.h"
#include "hosting/hostagent/backup/backup_paths.h"
#include "hosting/hostagent/backup/retention.h"
#include "support/testenv.h"
#include "support/text_writer.h"

namespace {

using hostagent::Retention;

using LogBuf = testenv::TextWriter;

// The server's zone for one test; the previous one comes back afterwards.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // had_ tells an unset TZ from an empty one: an unset variable is removed again, since the C
  // library treats the two differently. tzset must follow, or later local times keep the test's
  // zone.
  ~Zone() {
    if (had_) ::setenv("TZ", old_.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// A malformed literal fails the test but does not stop it; ASSERT_ cannot be used in a function
// that returns a value.
base::Time at(const std::string& rfc3339) {
  auto t = base::Time::ParseRFC3339(rfc3339);
  EXPECT_FALSE(t.err) << rfc3339;
  return t.value;
}

// These variables belong to the whole process, so the test begins by clearing PANEL_DATA and
// removes what it set.
TEST(BackupPaths, RootFollowsTestModeOnly) {
  ::unsetenv("PANEL_DATA");
  ::setenv("PANEL_DRYRUN", "1", 1);
  EXPECT_EQ(hostagent::backupRoot(), "/var/lib/kovra/backups");
  ::setenv("PANEL_DATA", "/tmp/d", 1);
  EXPECT_EQ(hostagent::backupDir("a.example"), "/tmp/d/backups/a.example");
  ::unsetenv("PANEL_DRYRUN");
  // PANEL_DATA is still /tmp/d here: without PANEL_DRYRUN it has no effect.
  EXPECT_EQ(hostagent::backupRoot(), "/var/backups/kovra");
  ::unsetenv("PANEL_DATA");
}

TEST(BackupPaths, NamesAndSideFiles) {
  struct Case {
    const char* name;
    bool archive;
  } cases[] = {
      {"a.example-20240102-030405.tar.gz", true},
      {"a.example-2024-01-02.tar.gz", false},
      {"A.example-20240102-030405.tar.gz", false},
      {"b.example-20240102-030405.tar.gz", false},
      {"a.example-20240102-030405.tar.gz.part", false},
      {"a.examplex-20240102-030405.tar.gz", false},
      {"a.example-x-20240102-030405.tar.gz", true},  // the pattern allows it; the prefix is the domain's
      {"a.example-20240102-030405.json", false},
  };
  // The domain must match in case and be followed directly by a dash, and nothing may come after
  // .tar.gz, which keeps unfinished .part files out.
  for (const auto& c : cases) EXPECT_EQ(hostagent::isArchiveName("a.example", c.name), c.archive) << c.name;
  // The ending .tar.gz gives way to .json; a name without that ending keeps all of it and gets
  // .json appended.
  EXPECT_EQ(hostagent::sideFilePath("/b/a.example-20240102-030405.tar.gz"), "/b/a.example-20240102-030405.json");
  EXPECT_EQ(hostagent::sideFilePath("/b/odd.tgz"), "/b/odd.tgz.json");
  Zone zone("Europe/Berlin");
  // The stamp is local time: 02:04:05Z in January is 03:04:05 in Berlin, one hour ahead.
  EXPECT_EQ(hostagent::archiveName("a.example", at("2024-01-02T02:04:05Z")), "a.example-20240102-030405.tar.gz");
}

TEST(BackupMeta, WrittenInOrderWithOneBlankIndentAndNoEmptyRemote) {
  hostagent::BackupMeta m;
  m.file = "a.example-20240102-030405.tar.gz";
  m.domain = "a.example";
  // The fraction .120 is written as .12 below, and the offset stays +01:00 instead of being turned
  // into UTC.
  m.created = at("2024-01-02T03:04:05.120+01:00");
  m.files = 3;
  m.kind = "manuell";
  m.version = "1.0";
  // The whole text is compared, so key order counts. An unset dbs is written as null, while an
  // empty remote is dropped together with its key; other empty values, such as files_dir and size,
  // stay.
  EXPECT_EQ(hostagent::metaJSON(m),
            "{\n \"file\": \"a.example-20240102-030405.tar.gz\",\n \"domain\": \"a.example\",\n"
            " \"created\": \"2024-01-02T03:04:05.12+01:00\",\n \"size\": 0,\n \"files\": 3,\n \"dbs\": null,\n"
            " \"logs\": false,\n \"seconds\": 0,\n \"version\": \"1.0\",\n \"kind\": \"manuell\",\n"
            " \"files_dir\": \"\"\n}");
  m.dbs = std::vector<std::string>{"shop", "Bad Name"};
  m.remote = "ok";
  const std::string j = hostagent::metaJSON(m);
  EXPECT_NE(j.find("\"dbs\": [\n  \"shop\",\n  \"Bad Name\"\n ]"), std::string::npos) << j;
  // When remote is set, it stands directly before kind.
  EXPECT_NE(j.find("\"remote\": \"ok\",\n \"kind\""), std::string::npos) << j;
}

TEST(BackupMeta, AnOlderManifestWithTheVersionNumberAloneStillReads) {
  hostagent::BackupMeta m;
  // This manifest has no remote key, and its absence is no error.
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"file":"a.example-20240102-030405.tar.gz","domain":"a.example","created":"2024-01-02T03:04:05+01:00",)"
      R"("size":10,"files":1,"dbs":null,"logs":false,"seconds":1,"version":"0.22.2","kind":"manuell","files_dir":"*"})",
      m));
  EXPECT_EQ(m.version, "0.22.2");
  EXPECT_EQ(m.files_dir, "*");
}

// The result holds positions in times, not times; the cases list their archives newest first, so 0
// is the newest.
std::set<size_t> keepOf(const Retention& r, const std::vector<std::string>& times) {
  std::vector<base::Time> ts;
  for (const auto& t : times) ts.push_back(at(t));
  return r.Select(ts);
}

TEST(Retention, SelectsByKeepDaysWeeksAndMonths) {
  std::vector<std::string> oneDay;
  // Runs from 19:00 down to 10:00, ten archives of one day.
  for (int i = 9; i >= 0; --i) oneDay.push_back("2024-03-05T1" + std::to_string(i) + ":00:00Z");
  struct Case {
    const char* what;
    // The four numbers are keep, days, weeks and months, in this order.
    Retention rule;
    std::vector<std::string> times;
    std::set<size_t> kept;
  } cases[] = {
      {"keep 0 keeps the newest", {0, 0, 0, 0}, {"2024-03-05T10:00:00Z", "2024-03-04T10:00:00Z"}, {0}},
      {"one day adds nothing", {2, 7, 0, 0}, oneDay, {0, 1}},
      {"days count days with archives",
       {1, 2, 0, 0},
       {"2024-03-05T10:00:00Z", "2024-03-05T08:00:00Z", "2024-03-02T12:00:00Z", "2024-03-02T09:00:00Z",
        "2024-03-01T23:00:00Z"},
       {0, 2}},
      // 2021-01-03 (Sunday) is ISO week 53 of 2020, like 2020-12-28; 2021-01-04 starts week 1.
      {"ISO weeks across the year",
       {1, 0, 3, 0},
       {"2021-01-04T10:00:00Z", "2021-01-03T10:00:00Z", "2020-12-28T10:00:00Z", "2020-12-27T10:00:00Z"},
       {0, 1, 3}},
      {"months", {1, 0, 0, 3},
       {"2024-03-05T10:00:00Z", "2024-02-29T10:00:00Z", "2024-02-01T10:00:00Z", "2023-12-31T10:00:00Z",
        "2023-11-30T10:00:00Z"},
       {0, 1, 3}},
      {"zone offset decides the day",
       {1, 2, 0, 0},
       {"2024-03-05T00:30:00+01:00", "2024-03-04T23:15:00Z", "2024-03-04T22:00:00Z"},
       {0, 1}},
  };
  // An archive stays if any of the rules picks it, and each period is represented by its newest
  // one. With {1, 2, 0, 0}, keep takes index 0, and the two days are 5 March (index 0 again) and 2
  // March (index 2); the empty days between are not counted, and 1 March would be a third. In the
  // zone case 00:30+01:00 counts as 5 March by its own offset, though in UTC all three fall on 4
  // March.
  for (const auto& c : cases) EXPECT_EQ(keepOf(c.rule, c.times), c.kept) << c.what;
}

TEST(Retention, NameTime) {
  Zone zone("Europe/Berlin");
  EXPECT_EQ(hostagent::nameTime("a.example-20240102-030405.tar.gz").Unix(), at("2024-01-02T02:04:05Z").Unix());
  // In July Berlin is two hours ahead, so 03:04:05 becomes 01:04:05Z; the name also reads without
  // its ending.
  EXPECT_EQ(hostagent::nameTime("a.example-20240702-030405").Unix(), at("2024-07-02T01:04:05Z").Unix());
  // Impossible dates and hours, such as 31 February or 25 o'clock, are rejected, not carried over
  // into the next month or day.
  for (const char* bad : {"x.tar.gz", "a.example-20240231-030405.tar.gz", "a.example-2024010x-030405.tar.gz",
                          "a.example-20240102x030405.tar.gz", "a.example-20240102-250405.tar.gz"}) {
    EXPECT_TRUE(hostagent::nameTime(bad).IsZero()) << bad;
  }
}

class BackupListing : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PANEL_DRYRUN", "1", 1);
    ::setenv("PANEL_DATA", dir.path().c_str(), 1);
    // Must come after the variables are set, because backupDir takes its root from them.
    ASSERT_FALSE(base::MkdirAll(hostagent::backupDir("a.example"), 0700));
  }
  void TearDown() override {
    ::unsetenv("PANEL_DRYRUN");
    ::unsetenv("PANEL_DATA");
  }
  std::string archive(const std::string& name, const std::string& content, int64_t mtime) {
    const std::string path = hostagent::backupDir("a.example") + "/" + name;
    testenv::WriteText(path, content, 0600);
    // Set after the write, which would otherwise leave the current time; the listing falls back on
    // the modification time.
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(path.c_str(), tv);
    return path;
  }
  testenv::TempDir dir;
};

TEST_F(BackupListing, SideFileFillsButNeverOverridesNameDomainOrSize) {
  const std::string a = archive("a.example-20240102-030405.tar.gz", "12345", 1700000000);
  testenv::WriteText(hostagent::sideFilePath(a),
                     R"({"file":"other.tar.gz","domain":"b.example","size":99,"created":"2024-01-02T03:04:05+01:00",)"
                     R"("kind":"manuell","dbs":["shop"],"files_dir":"*","remote":"ok"})");
  archive("a.example-20240103-030405.tar.gz", "1234567", 1800000000);  // no side file
  const std::string broken = archive("a.example-20240101-030405.tar.gz", "1", 1600000000);
  testenv::WriteText(hostagent::sideFilePath(broken), "{not json");
  // The next three have names that do not belong in the list. Their times are the newest, so any
  // that slipped in would come first.
  archive("a.example-2024-01-02.tar.gz", "x", 1900000000);
  archive("b.example-20240102-030405.tar.gz", "x", 1900000000);
  archive("a.example-20240104-030405.tar.gz.part", "x", 1900000000);

  const auto list = hostagent::backupList("a.example");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].file, "a.example-20240103-030405.tar.gz");
  // Without a side file the time comes from the file, not from the stamp in its name.
  EXPECT_EQ(list[0].created.Unix(), 1800000000);
  EXPECT_EQ(list[0].size, 7);
  EXPECT_EQ(list[0].kind, "");
  EXPECT_FALSE(list[0].dbs.has_value());
  EXPECT_EQ(list[0].files_dir, "");
  EXPECT_EQ(list[1].file, "a.example-20240102-030405.tar.gz");
  EXPECT_EQ(list[1].domain, "a.example");
  EXPECT_EQ(list[1].size, 5);
  // The time comes from the side file, with its offset of one hour, and not from the archive's
  // modification time.
  EXPECT_EQ(list[1].created.Offset(), 3600);
  EXPECT_EQ(list[1].remote, "ok");
  ASSERT_TRUE(list[1].dbs.has_value());
  EXPECT_EQ(*list[1].dbs, std::vector<std::string>{"shop"});
  EXPECT_EQ(list[2].file, "a.example-20240101-030405.tar.gz");
  // A side file that cannot be parsed does not hide its archive; the modification time is used as
  // if there were none.
  EXPECT_EQ(list[2].created.Unix(), 1600000000);
  EXPECT_TRUE(hostagent::backupList("none.example").empty());
}

TEST_F(BackupListing, PruneDeletesWhatTheRuleDropsWithSideFiles) {
  std::vector<std::string> paths;
  for (int i = 1; i <= 4; ++i) {
    // Names and modification times rise together, a day apart, so archive 4 is the newest by
    // either.
    paths.push_back(archive("a.example-2024010" + std::to_string(i) + "-030405.tar.gz", "x", 1700000000 + i * 86400));
    testenv::WriteText(hostagent::sideFilePath(paths.back()), "{}");
  }
  // Older than all the others, but without a stamp in its name: it is neither counted nor deleted.
  const std::string stray = archive("a.example-old.tar.gz", "x", 1);
  LogBuf log;
  hostagent::pruneLocal(&log, "a.example", Retention{2, 0, 0, 0});
  EXPECT_FALSE(base::FileExists(paths[0]));
  EXPECT_FALSE(base::FileExists(hostagent::sideFilePath(paths[0])));
  EXPECT_FALSE(base::FileExists(paths[1]));
  EXPECT_TRUE(base::FileExists(paths[2]));
  EXPECT_TRUE(base::FileExists(hostagent::sideFilePath(paths[3])));
  EXPECT_TRUE(base::FileExists(stray));
  // Deletions are logged newest first, one line per archive; the side files removed along with
  // them are not mentioned.
  EXPECT_EQ(log.text,
            "Alte Sicherung a.example-20240102-030405.tar.gz gelöscht.\n"
            "Alte Sicherung a.example-20240101-030405.tar.gz gelöscht.\n");
}

}  // namespace
