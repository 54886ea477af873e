/*
 * Runs the sampler from reading the fake /proc to the saved JSON file, and the process-wide
 * functions on top of it. Prime takes the first counter readings, SampleOnce turns the change
 * since the last readings into a point, and Save, Load and Range write, restore and serve the
 * history. Most tests drive these steps by hand with a FakeClock, so times and rates are exact.
 * The background task and the process-wide start and stop run in real time and are checked with
 * deadlines and lower bounds.
 */
#include "stats/sampler.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include "stats/fixture.h"
#include "stats/stats.h"

namespace {

using statsfixture::FakeClock;
using statsfixture::kQuarter;
using statsfixture::procStat;
using statsfixture::Root;
using testenv::ReadText;

// A machine with 4 processors, 8 GB of memory, one network card and one disk.
void layMachine(const Root& root) {
  // This makes 1000 ticks in total, 800 of them idle including iowait, and is the baseline for
  // layNextMinute.
  root.write("/proc/stat", procStat(100, 100, 700, 100));
  root.write("/proc/net/dev",
             "Inter-| Receive\n face |bytes\n    lo: 5 0 0 0 0 0 0 0 5 0 0 0 0 0 0 0\n"
             "  eth0: 1000 1 0 0 0 0 0 0 2000 1 0 0 0 0 0 0\n");
  root.write("/proc/diskstats", "   8 0 sda 1 0 100 0 1 0 0 0 0 0 0\n   8 1 sda1 1 0 100 0 1 0 0 0 0 0 0\n");
  root.write("/proc/meminfo",
             "MemTotal: 8000000 kB\nMemAvailable: 6000000 kB\nSwapTotal: 1000 kB\nSwapFree: 400 kB\n");
  root.write("/proc/cpuinfo", "processor : 0\nprocessor : 1\nprocessor : 2\nprocessor : 3\n");
  root.write("/proc/loadavg", "0.75 0.50 0.25 1/200 1234\n");
}

// A minute later: 100 of 300 ticks busy, 6000 bytes in and 12000 out, 120
// sectors read and 60 written, and the partition's and lo's counters moved
// too (they must not count).
void layNextMinute(const Root& root) {
  // The total is now 1300 ticks and idle 1000: 300 more, 200 of them idle, so 33.3 percent busy.
  root.write("/proc/stat", procStat(160, 140, 900, 100));
  root.write("/proc/net/dev",
             "Inter-| Receive\n face |bytes\n    lo: 9000000 0 0 0 0 0 0 0 9000000 0 0 0 0 0 0 0\n"
             "  eth0: 7000 1 0 0 0 0 0 0 14000 1 0 0 0 0 0 0\n");
  root.write("/proc/diskstats", "   8 0 sda 1 0 220 0 1 0 60 0 0 0\n   8 1 sda1 1 0 900 0 1 0 0 900 0 0 0\n");
}

// The options keep a pointer to the clock, so the clock must outlive the sampler; the tests
// declare it first, which means it is destroyed last.
stats::SamplerOptions optionsFor(const Root& root, FakeClock& clock) {
  stats::SamplerOptions o;
  o.sources = root.sources();
  o.dataDir = root.dataDir();
  o.clock = &clock;
  return o;
}

// A folder that cannot be opened gives an empty list. The names are sorted because readdir
// promises no order.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sets a variable for the length of a scope, or removes it when value is nullptr, and puts the
// former state back in the destructor, so a failed ASSERT cannot leak the setting into later
// tests.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because the text behind getenv may change with the setenv
    // below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the guard; the callers pass string
  // literals.
  const char* name_;
  // An empty optional means the variable was unset, which differs from being set to empty text.
  std::optional<std::string> old_;
};

TEST(StatsSampler, OneSampleMeasuresTheMinuteAndSavesCompactly) {
  Root root;
  layMachine(root);
  FakeClock clock(kQuarter);
  stats::Sampler sampler(optionsFor(root, clock));
  // The baseline has to be read before the counters move; the rates below are the difference
  // between the two machine states.
  sampler.Prime();
  layNextMinute(root);
  clock.advance(60);
  sampler.SampleOnce();
  sampler.Save();

  const std::string file = root.dataDir() + "/stats/server.json";
  // Used memory is MemTotal − MemAvailable, 2000000 kB × 1024 = 2048000000, and used swap is 600
  // kB. The rates are 6000 / 60 = 100 and 12000 / 60 = 200 bytes, and for the disk 120 × 512 / 60
  // = 1024 and 60 × 512 / 60 = 512. Whole numbers appear without a decimal point.
  EXPECT_EQ(ReadText(file),
            "{\"fine\":[{\"t\":1700000160,\"cpu\":33.3,\"load\":0.75,\"mem\":2048000000,\"swap\":614400,\"disk\":0,"
            "\"rx\":100,\"tx\":200,\"rd\":1024,\"wr\":512}],\"coarse\":[],"
            "\"totals\":{\"mem\":8192000000,\"swap\":1024000,\"disk\":0,\"cpus\":4}}");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((root.dataDir() + "/stats").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // No temporary file may stay behind after the save.
  EXPECT_EQ(filesIn(root.dataDir() + "/stats"), std::vector<std::string>{"server.json"});

  // The next minute nothing moved: rates fall to zero instead of repeating.
  clock.advance(60);
  // SampleOnce must also make its own readings the next baseline; measured against Prime again,
  // the old growth would show up once more.
  sampler.SampleOnce();
  const stats::Point last = sampler.Copy().Fine.back();
  EXPECT_EQ(last.CPU, 0);
  EXPECT_EQ(last.NetRx, 0);
  EXPECT_EQ(last.IOWr, 0);
}

TEST(StatsSampler, DiskFiguresComeFromTheFileSystemPath) {
  Root root;
  layMachine(root);
  FakeClock clock(kQuarter);
  auto options = optionsFor(root, clock);
  // The real file system behind the temporary folder is asked here, so its size is unknown and the
  // checks are bounds.
  options.sources.diskPath = root.dir.path();
  stats::Sampler sampler(options);
  sampler.Prime();
  clock.advance(60);
  sampler.SampleOnce();
  const stats::History h = sampler.Copy();
  EXPECT_GT(h.Totals.Disk, 0u);
  EXPECT_GT(h.Fine.back().Disk, 0u);
  EXPECT_LE(h.Fine.back().Disk, h.Totals.Disk);
}

TEST(StatsSampler, UnreadableSourcesGiveZerosNotFaults) {
  Root root;  // nothing at all under the root
  FakeClock clock(kQuarter);
  stats::Sampler sampler(optionsFor(root, clock));
  sampler.Prime();
  clock.advance(60);
  sampler.SampleOnce();
  const stats::History h = sampler.Copy();
  ASSERT_EQ(h.Fine.size(), 1u);
  EXPECT_EQ(h.Fine[0], (stats::Point{kQuarter + 60, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // With nothing readable the totals are 0, except for the processor count, which is at least 1.
  EXPECT_EQ(h.Totals, (stats::Totals{0, 0, 0, 1}));

  // /proc/stat becomes readable: against the missing reading the share would
  // be the average since boot, so this minute shows 0.
  layMachine(root);
  clock.advance(60);
  sampler.SampleOnce();
  EXPECT_EQ(sampler.Copy().Fine.back().CPU, 0);
}

TEST(StatsSampler, RangeBeforeAnySampleReadsTotalsFromProc) {
  Root root;
  layMachine(root);
  FakeClock clock(kQuarter);
  stats::Sampler sampler(optionsFor(root, clock));
  // No sample has been taken, so the totals must be read on request, and each range name, known or
  // not, gets the same empty list.
  for (const char* range : {"", "1h", "24h", "7d", "30d", "2h"}) {
    stats::RangeResult r = sampler.Range(range);
    EXPECT_TRUE(r.Points.empty()) << range;
    EXPECT_EQ(r.Totals, (stats::Totals{8192000000, 1024000, 0, 4})) << range;
    // The missing points must appear as an empty array, not as null.
    EXPECT_EQ(base::json::Marshal(r),
              "{\"totals\":{\"mem\":8192000000,\"swap\":1024000,\"disk\":0,\"cpus\":4},\"points\":[]}");
  }
  // The process-wide sampler before Start answers the same way from the real /proc.
  stats::RangeResult r = stats::Range("");
  EXPECT_TRUE(r.Points.empty());
  EXPECT_GE(r.Totals.CPUs, 1);
  EXPECT_GT(r.Totals.Mem, 0u);
  EXPECT_EQ(r.Totals.Disk, 0u);
}

TEST(StatsSampler, RangeServesEachNameFromTheSampledHistory) {
  Root root;
  layMachine(root);
  FakeClock clock(kQuarter);
  stats::Sampler sampler(optionsFor(root, clock));
  sampler.Prime();
  for (int i = 0; i < 90; ++i) {  // an hour and a half of minutes
    clock.advance(60);
    sampler.SampleOnce();
  }
  // The samples lie 60 seconds apart and the limit of 3600 seconds is included, so ages 0 to 3600
  // give 61 points.
  EXPECT_EQ(sampler.Range("1h").Points.size(), 61u);
  EXPECT_EQ(sampler.Range("bogus").Points.size(), 61u);
  // 90 points stay under the limit of 500, so the day is not thinned.
  EXPECT_EQ(sampler.Range("24h").Points.size(), 90u);
  const auto coarse = sampler.Range("7d").Points;
  // The last sample falls at kQuarter + 5400, exactly on the start of the seventh quarter hour,
  // and so closes the sixth.
  ASSERT_EQ(coarse.size(), 6u);  // the seventh quarter hour is still running
  EXPECT_EQ(coarse.front().T, kQuarter);
  EXPECT_EQ(coarse.back().T, kQuarter + 5 * 900);
  EXPECT_EQ(sampler.Range("30d").Points.size(), 6u);
  EXPECT_EQ(sampler.Range("1h").Totals.CPUs, 4);

  // A wall clock set forward by a day leaves the hour empty, not the history.
  clock.setUnix(kQuarter + 90 * 60 + 86400 + 3600);
  EXPECT_TRUE(sampler.Range("1h").Points.empty());
  EXPECT_EQ(sampler.Copy().Fine.size(), 90u);
}

TEST(StatsSampler, RestartReloadsTheHistoryAndContinuesWithoutDuplicates) {
  Root root;
  layMachine(root);
  FakeClock clock(kQuarter);
  {
    stats::Sampler first(optionsFor(root, clock));
    first.Load();
    first.Prime();
    // Sample 15 falls at kQuarter + 900 and therefore closes the first quarter hour before the
    // save.
    for (int i = 0; i < 15; ++i) {  // the last one is the first of the next quarter hour
      clock.advance(60);
      first.SampleOnce();
    }
    ASSERT_EQ(first.Copy().Coarse.size(), 1u);
    first.Save();
  }
  stats::Sampler second(optionsFor(root, clock));
  second.Load();
  stats::History loaded = second.Copy();
  EXPECT_EQ(loaded.Fine.size(), 15u);
  ASSERT_EQ(loaded.Coarse.size(), 1u);
  EXPECT_EQ(loaded.Coarse[0].T, kQuarter);
  EXPECT_EQ(loaded.Totals.CPUs, 4);

  // The new sampler needs fresh counter readings of its own before it can measure a difference.
  second.Prime();
  clock.advance(60);
  // This sample at kQuarter + 960 again finds the finished quarter hour before it, with its fine
  // points reloaded; the coarse point already present must keep it from being added twice.
  second.SampleOnce();
  stats::History after = second.Copy();
  EXPECT_EQ(after.Fine.size(), 16u);
  EXPECT_EQ(after.Coarse.size(), 1u) << "the quarter hour summarised before the restart came again";
  EXPECT_EQ(second.Range("1h").Points.size(), 16u);
}

TEST(StatsSampler, CorruptHistoryIsSetAsideAndTheSamplerStartsFresh) {
  const char* damaged[] = {
      "{\"fine\":[{\"t\":1,\"cpu\":2",                 // cut off while writing
      "{\"fine\":\"viele\",\"coarse\":[]}",            // a member of the wrong type
      "{\"fine\":[{\"t\":1,\"mem\":-5}]}",             // a negative byte count
      "[1,2,3]",                                      // not an object
      "",                                              // empty
  };
  for (const char* content : damaged) {
    Root root;
    layMachine(root);
    (void)base::MkdirAll(root.dataDir() + "/stats", 0750);
    // The damaged text is placed exactly where Load looks for the history.
    testenv::WriteText(root.dataDir() + "/stats/server.json", content);
    FakeClock clock(kQuarter);
    stats::Sampler sampler(optionsFor(root, clock));
    testing::internal::CaptureStderr();
    sampler.Load();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("beschädigt"), std::string::npos) << content << "\n" << log;
    // One line break means one message for each damaged file.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

    stats::History h = sampler.Copy();
    EXPECT_TRUE(h.Fine.empty()) << content;
    EXPECT_TRUE(h.Coarse.empty()) << content;
    auto files = filesIn(root.dataDir() + "/stats");
    ASSERT_EQ(files.size(), 1u) << content;
    // rfind with position 0 tests for a prefix; what follows it in the name is left open.
    EXPECT_EQ(files[0].rfind("server.json.corrupt-", 0), 0u) << files[0];
    EXPECT_EQ(ReadText(root.dataDir() + "/stats/" + files[0]), content) << "the damaged file is kept as it was";

    // The sampler goes on and the next save writes a sound file beside it.
    sampler.Prime();
    clock.advance(60);
    sampler.SampleOnce();
    sampler.Save();
    stats::Sampler again(optionsFor(root, clock));
    testing::internal::CaptureStderr();
    again.Load();
    // A silent second Load proves that the file just saved can be read back.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(again.Copy().Fine.size(), 1u);
    EXPECT_EQ(filesIn(root.dataDir() + "/stats").size(), 2u);
  }
}

TEST(StatsSampler, FailedSaveIsLoggedOnceAndRetried) {
  Root root;
  layMachine(root);
  // A plain file in place of the folder makes creation fail even for root, whom missing
  // permissions would not stop.
  testenv::WriteText(root.dataDir(), "kein Ordner");  // the data directory cannot be made
  FakeClock clock(kQuarter);
  stats::Sampler sampler(optionsFor(root, clock));
  testing::internal::CaptureStderr();
  sampler.Save();
  sampler.Save();
  std::string log = testing::internal::GetCapturedStderr();
  // Two failed saves may give just one message, so a lasting fault does not fill the log with each
  // attempt.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("Verlauf nicht gespeichert"), std::string::npos) << log;

  testenv::RemoveAll(root.dataDir());
  testing::internal::CaptureStderr();
  sampler.Save();
  log = testing::internal::GetCapturedStderr();
  // The first success after a failure is reported as well, which marks the end of the fault.
  EXPECT_NE(log.find("wieder gespeichert"), std::string::npos) << log;
  EXPECT_TRUE(base::FileExists(sampler.HistoryPath()));
}

TEST(StatsSampler, TaskSamplesSavesSurvivesAFaultAndStops) {
  Root root;
  layMachine(root);
  FakeClock clock(kQuarter);
  auto options = optionsFor(root, clock);
  options.interval = std::chrono::milliseconds(10);
  options.saveEvery = 5;
  stats::Sampler sampler(options);
  sampler.Prime();
  // The fault is armed after Prime, so it hits the task and not the setup; FakeClock counts it
  // down, and the following calls work again.
  clock.failures = 1;  // the first sample throws
  testing::internal::CaptureStderr();
  sampler.Run();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waiting for the file with a deadline keeps the test quick on a fast machine and patient on a
  // slow one.
  while (!base::FileExists(sampler.HistoryPath()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The task is stopped before the log and history are read, so neither changes during the checks.
  sampler.Stop();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(base::FileExists(sampler.HistoryPath()));
  EXPECT_NE(log.find("Statistik: Messung fehlgeschlagen: Uhr defekt"), std::string::npos) << log;
  const size_t fine = sampler.Copy().Fine.size();
  // Saving is due every five rounds and the first round failed, which leaves at least four points;
  // more may follow before Stop takes effect. The fake clock stands still, so points with equal
  // times are each kept.
  EXPECT_GE(fine, 4u);

  // 50 milliseconds would be room for about five more samples if the task were still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sampler.Copy().Fine.size(), fine) << "the task went on after Stop";
}

TEST(StatsSampler, ProcessWideStartAndStop) {
  Root root;
  // The temporary string lives until the constructor returns, and setenv copies the value, so no
  // pointer into it remains.
  EnvGuard data("PANEL_DATA", root.dataDir().c_str());
  EnvGuard demo("PANEL_TEST_STATS", nullptr);
  stats::Start();
  stats::Start();  // a second call changes nothing
  EXPECT_TRUE(stats::Range("1h").Points.empty());
  const auto before = std::chrono::steady_clock::now();
  stats::Stop();
  // Stop has to end the task promptly and may not sit out a long pause between samples.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST(StatsSampler, DemonstrationDataOnlyWhenAskedAndEmpty) {
  Root root;
  layMachine(root);
  FakeClock clock(kQuarter + 23);
  {
    // A value other than "1" does not count as a request, as "yes" shows.
    EnvGuard demo("PANEL_TEST_STATS", "yes");
    stats::Sampler sampler(optionsFor(root, clock));
    sampler.FillTestDataIfAsked();
    EXPECT_TRUE(sampler.Copy().Fine.empty());
  }
  EnvGuard demo("PANEL_TEST_STATS", "1");
  stats::Sampler sampler(optionsFor(root, clock));
  sampler.FillTestDataIfAsked();
  const stats::History h = sampler.Copy();
  // One point a minute over 86400 seconds, with both ends included, makes 1440 + 1. The newest
  // time is the clock cut down to the full minute, so the extra 23 seconds vanish.
  ASSERT_EQ(h.Fine.size(), 1441u);
  EXPECT_EQ(h.Fine.front().T, kQuarter - 86400);
  EXPECT_EQ(h.Fine.back().T, kQuarter);
  // 30 days of 96 quarter hours make 2880; the newest begins 900 seconds before kQuarter, as the
  // running one has not ended.
  ASSERT_EQ(h.Coarse.size(), 2880u);
  EXPECT_EQ(h.Coarse.front().T, kQuarter - 30 * 86400);
  EXPECT_EQ(h.Coarse.back().T, kQuarter - 900);
  EXPECT_EQ(h.Totals, (stats::Totals{8192000000, 1024000, 85899345920, 4}));
  for (const stats::Point& p : h.Fine) {
    ASSERT_GE(p.CPU, 8);
    ASSERT_LT(p.CPU, 50.05);
    ASSERT_EQ(p.Swap, 125829120u);
    ASSERT_GE(p.NetRx, 40000);
    ASSERT_LT(p.Mem, h.Totals.Mem);
  }
  EXPECT_EQ(h.Fine.back().Disk, 31ull * 1024 * 1024 * 1024 + 900ull * 31 * 86400);
  // Second 59 lies in the same minute as second 23, so equal series show that the data depends on
  // the minute and holds no randomness.
  const stats::History again = stats::fake(root.sources(), kQuarter + 59);
  EXPECT_EQ(again.Fine, h.Fine);
  EXPECT_EQ(again.Coarse, h.Coarse);
  // The oldest point is 86400 + 23 seconds old and drops out; the 1440 left are thinned to every
  // third.
  EXPECT_EQ(sampler.Range("24h").Points.size(), 480u);  // the oldest minute is just over a day old

  // A history of its own is never replaced by demonstration data.
  stats::Sampler own(optionsFor(root, clock));
  own.Prime();
  own.SampleOnce();
  own.FillTestDataIfAsked();
  EXPECT_EQ(own.Copy().Fine.size(), 1u);
}

}  // namespace
