// The agent's apt-get runs: the real apt-get waits for a lock that another
// process holds (as unattended upgrades hold dpkg's) and goes on once it is
// free, and the job log says so at once, in one line. apt's state lives in
// a folder of the test's own (APT_CONFIG), so the machine's dpkg lock is
// never touched.
#include "agent/system/apt.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/testenv.h"
#include "support/text_writer.h"

namespace {

constexpr const char* kAnnounce = "Warte bis zu 5 Minuten auf die Paketverwaltung";

// A log that the job thread writes while the test reads it.
struct SharedLog : agent::Writer {
  std::mutex mu;
  std::condition_variable changed;
  std::string text;
  void write(std::string_view data) override {
    {
      std::lock_guard<std::mutex> l(mu);
      text.append(data);
    }
    changed.notify_all();
  }
  bool waitFor(const std::string& part, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(mu);
    return changed.wait_for(l, limit, [&] { return text.find(part) != std::string::npos; });
  }
  std::string now() {
    std::lock_guard<std::mutex> l(mu);
    return text;
  }
};

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class AptGetLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("PANEL_DRYRUN");
    for (const char* d : {"state/lists/partial", "cache/archives/partial", "sources.d"}) {
      ASSERT_FALSE(base::MkdirAll(dir.sub(d), 0755));
    }
    testenv::WriteText(dir.sub("state/status"), "");
    testenv::WriteText(dir.sub("sources.list"), "");
    testenv::WriteText(dir.sub("apt.conf"), "Dir::State \"" + dir.sub("state") + "\";\n" +
                                                "Dir::State::status \"" + dir.sub("state/status") + "\";\n" +
                                                "Dir::Cache \"" + dir.sub("cache") + "\";\n" +
                                                "Dir::Etc::sourcelist \"" + dir.sub("sources.list") + "\";\n" +
                                                "Dir::Etc::sourceparts \"" + dir.sub("sources.d") + "\";\n");
    ::setenv("APT_CONFIG", dir.sub("apt.conf").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("APT_CONFIG"); }

  testenv::TempDir dir;
};

TEST_F(AptGetLock, WaitsForTheLockAnotherAptHoldsAndSaysSoAtOnce) {
  // dpkg's front-end lock, held as another apt run holds it.
  const int held = ::open(dir.sub("state/lock-frontend").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(held, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_SETLK, &lock), 0);

  SharedLog log;
  base::Result<std::string> ran;
  std::thread job([&] { ran = agent::AptGet(log, {"install", "-y", "-q"}); });
  const bool told = log.waitFor(kAnnounce, std::chrono::seconds(60));
  const std::string whileHeld = log.now();
  ::close(held);  // the other apt is done
  job.join();

  EXPECT_TRUE(told) << whileHeld;
  EXPECT_EQ(whileHeld.find("newly installed"), std::string::npos) << "it waited\n" << whileHeld;
  ASSERT_FALSE(ran.err) << ran.err.text() << "\n" << log.now();
  const std::string all = log.now();
  EXPECT_EQ(all.rfind("$ apt-get -o DPkg::Lock::Timeout=300 install -y -q\n", 0), 0u) << all;
  EXPECT_EQ(occurrences(all, kAnnounce), 1u) << all;
  EXPECT_EQ(occurrences(all, "Waiting for cache lock"), 1u) << "apt's repeats are left out\n" << all;
  EXPECT_NE(all.find(dir.sub("state/lock-frontend")), std::string::npos) << all;
  EXPECT_NE(all.find("0 upgraded, 0 newly installed"), std::string::npos) << all;
}

// apt's output as it arrives, in pieces: its wait line once a second, each
// without a line end until the next one, also in another language.
TEST(AptLockLog, AWaitBecomesOneLineAndEverythingElsePassesWhole) {
  const std::string wait = "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by "
                           "process 812 (unattended-upgr)...";
  const std::string warten = "Warten auf Sperre für Zwischenspeicher: Sperre /var/lib/dpkg/lock-frontend konnte nicht "
                             "erlangt werden. Sie wird von Prozess 812 (unattended-upgr) gehalten. …";
  const std::string announced = std::string(kAnnounce) +
                                ", die gerade ein anderes Programm benutzt (etwa die automatischen Updates): ";
  const struct {
    const char* what;
    std::vector<std::string> chunks;
    std::string log;  // what the log holds after each chunk, joined by "|"
  } cases[] = {
      {"no wait", {"Reading package lists...", "\nBuilding", " dependency tree...\n"},
       "|Reading package lists...\n|Reading package lists...\nBuilding dependency tree...\n"},
      {"a wait of three seconds",
       {wait, "\n" + wait, "\n" + wait + "\nReading package lists...", "\n"},
       announced + wait + "\n|" + announced + wait + "\n|" + announced + wait + "\n|" + announced + wait +
           "\nReading package lists...\n"},
      {"in German", {warten, "\n" + warten + "\n", "E: Sperre /var/lib/dpkg/lock-frontend konnte nicht erlangt werden\n"},
       announced + warten + "\n|" + announced + warten + "\n|" + announced + warten +
           "\nE: Sperre /var/lib/dpkg/lock-frontend konnte nicht erlangt werden\n"},
      {"a second wait after other output", {wait + "\nGet:1 x\n", wait + "\n"},
       announced + wait + "\nGet:1 x\n|" + announced + wait + "\nGet:1 x\n" + announced + wait + "\n"},
  };
  for (const auto& c : cases) {
    testenv::TextWriter out;
    agent::AptLockLog log(out);
    std::vector<std::string> seen;
    for (const auto& chunk : c.chunks) {
      log.write(chunk);
      seen.push_back(out.text);
    }
    std::string joined;
    for (size_t i = 0; i < seen.size(); ++i) joined += (i ? "|" : "") + seen[i];
    EXPECT_EQ(joined, c.log) << c.what;
  }
  testenv::TextWriter out;
  agent::AptLockLog log(out);
  log.write("0 upgraded.");
  log.flush();
  EXPECT_EQ(out.text, "0 upgraded.") << "a last line without line end still arrives";
}

}  // namespace
