// How long statistics and disk usage are kept, and what the disk usage
// counts.
#include "hosting/hostagent/logstats/stats_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "hosting/hostagent/logstats/log_fixture.h"

namespace {

using logstats_test::Hit;
using logstats_test::line;
using namespace std::chrono_literals;

// Each test uses names of its own: the store lives as long as the process.
class StatsCache : public logstats_test::LogSite {
 protected:
  // The hits carry the present time, so they count in the 1-day period as well as in the 7-day
  // one.
  std::string today(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      Hit h;
      h.at = static_cast<int64_t>(::time(nullptr));
      text += line(h);
    }
    return text;
  }
  // Always asks for 7 days, so every call meets the same stored entry of the site. The call itself
  // may compute and store anew, which starts the entry's age again.
  int64_t requests(const std::string& site) {
    auto s = hostagent::domainStats(site, 7);
    EXPECT_FALSE(s.err) << s.err.text();
    return s.value.Total.Requests;
  }
};

TEST_F(StatsCache, StoredStatisticsAreUsedForTwoMinutesAndForTenWhileTheLogsStay) {
  const std::string site = "cache-a.example";
  writeLog("access.log", today(1), site);
  EXPECT_EQ(requests(site), 1);

  writeLog("access.log", today(3), site);
  EXPECT_EQ(requests(site), 1) << "younger than 120 seconds: stored even though the log grew";

  // Makes what is stored older without waiting; a negative value makes it younger again.
  hostagent::ageStoredStats(121s);
  EXPECT_EQ(requests(site), 3) << "older and the log changed: computed again";

  hostagent::ageStoredStats(500s);
  // 500 seconds is past the first limit but the logs are the same, so the entry may still be used.
  EXPECT_EQ(requests(site), 3);
  writeLog("access.log.1", today(2), site);  // stored, the logs unchanged: younger than 600 s still counts
  hostagent::ageStoredStats(-500s);
  EXPECT_EQ(requests(site), 3) << "younger than 120 seconds again";
  // Now 300 seconds old, between the two limits, where the signature decides. The 3 hits of
  // access.log and the 2 of the rotation give 5.
  hostagent::ageStoredStats(300s);
  EXPECT_EQ(requests(site), 5) << "a new rotation changes the signature";

  hostagent::ageStoredStats(599s);
  EXPECT_EQ(requests(site), 5) << "599 seconds old and the logs unchanged";
  writeLog("access.log", today(1), site);
  // One hit in access.log and two in the rotation. This computation is new, so the next call gets
  // it from the store.
  EXPECT_EQ(requests(site), 3) << "599 seconds old and the logs changed";

  auto before = hostagent::domainStats(site, 7);
  ASSERT_FALSE(before.err);
  // Past the upper limit the age alone is enough. The count stays 3, so only the time of
  // generation can show that it was computed again.
  hostagent::ageStoredStats(601s);
  auto after = hostagent::domainStats(site, 7);
  ASSERT_FALSE(after.err);
  EXPECT_EQ(after.value.Total.Requests, 3);
  EXPECT_TRUE(before.value.Generated.Before(after.value.Generated)) << "past ten minutes computed again";

  // Periods are stored apart.
  writeLog("access.log", today(4), site);
  auto one = hostagent::domainStats(site, 1);
  ASSERT_FALSE(one.err);
  // The 1-day entry does not exist yet and is computed from 4 + 2 hits, while the 7-day entry is
  // still young and keeps its 3.
  EXPECT_EQ(one.value.Total.Requests, 6);
  EXPECT_EQ(requests(site), 3);
}

TEST_F(StatsCache, SignatureFollowsNameSizeAndTime) {
  const std::string site = "cache-b.example";
  writeLog("access.log", "a\n", site);
  const std::string first = hostagent::logSignature(site);
  EXPECT_EQ(hostagent::logSignature(site), first);
  writeLog("access.log", "b\n", site);
  const std::string touched = hostagent::logSignature(site);
  // Content and size stay as they were, so only the time can change the signature.
  logstats_test::setMtime(logs(site) + "/access.log", 1700000000);
  const std::string backdated = hostagent::logSignature(site);
  EXPECT_NE(backdated, touched);
  writeLog("access.log", "bb\n", site);
  // Setting the same fixed time again leaves the size as the only difference from the backdated
  // state.
  logstats_test::setMtime(logs(site) + "/access.log", 1700000000);
  EXPECT_NE(hostagent::logSignature(site), backdated) << "same time, other size";
  ASSERT_EQ(::rename((logs(site) + "/access.log").c_str(), (logs(site) + "/access.log.1").c_str()), 0);
  EXPECT_NE(hostagent::logSignature(site), backdated);
  // A site without logs has an empty signature and causes no error.
  EXPECT_EQ(hostagent::logSignature("nothing-here.example"), "");
}

TEST_F(StatsCache, DiskUsageCountsRegularFilesOfThreeFoldersAndIsKeptUnlessFresh) {
  const std::string site = "cache-c.example";
  const std::string root = dir.sub("www/" + site);
  writeLog("access.log", std::string(100, 'a'), site);
  ASSERT_FALSE(base::MkdirAll(root + "/public/deep/deeper", 0755));
  ASSERT_FALSE(base::MkdirAll(root + "/tmp", 0755));
  testenv::WriteText(root + "/public/index.html", std::string(1000, 'x'));
  testenv::WriteText(root + "/public/deep/deeper/a.css", std::string(20, 'x'));
  testenv::WriteText(root + "/tmp/sess", std::string(7, 'x'));
  testenv::WriteText(root + "/outside.txt", std::string(5000, 'x'));  // not in one of the three folders
  ASSERT_EQ(::symlink((root + "/outside.txt").c_str(), (root + "/public/link.txt").c_str()), 0);
  // Points back to the site's own root: a walk that followed it would meet public again inside
  // itself and count outside.txt too.
  ASSERT_EQ(::symlink(root.c_str(), (root + "/public/loop").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/tmp/fifo").c_str(), 0600), 0);

  const hostagent::Usage u = hostagent::domainUsage(site, false);
  // 1000 + 20 bytes. With 100 in logs and 7 in tmp the total is 1127, from the four regular files;
  // the links and the FIFO add neither bytes nor files.
  EXPECT_EQ(u.Public, 1020);
  EXPECT_EQ(u.Logs, 100);
  EXPECT_EQ(u.Tmp, 7);
  EXPECT_EQ(u.Files, 4);
  EXPECT_EQ(u.Total, 1127);
  EXPECT_FALSE(u.At.IsZero());

  testenv::WriteText(root + "/public/big.bin", std::string(10000, 'x'));
  EXPECT_EQ(hostagent::domainUsage(site, false).Total, 1127) << "kept for 15 minutes";
  // One second more than the 15 minutes, so the next call measures again and finds the 10000 bytes
  // of big.bin.
  hostagent::ageStoredStats(901s);
  EXPECT_EQ(hostagent::domainUsage(site, false).Total, 11127);
  ASSERT_EQ(::unlink((root + "/public/big.bin").c_str()), 0);
  // The stored 11127 is still young here, so only the fresh flag can bring the lower total.
  EXPECT_EQ(hostagent::domainUsage(site, true).Total, 1127) << "fresh measures again";
  EXPECT_EQ(hostagent::domainUsage(site, false).Total, 1127) << "and replaces the stored value";

  // A site without folders is measured as zero, even when a new measurement is forced.
  const hostagent::Usage none = hostagent::domainUsage("missing.example", true);
  EXPECT_EQ(none.Total, 0);
  EXPECT_EQ(none.Files, 0);
}

}  // namespace
