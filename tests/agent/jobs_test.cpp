/*
 * Runs background jobs inside the test process and checks what the agent reports about them and
 * leaves on disk. A job body writes through its Writer; the text goes to a log file under jobs/
 * and, cut to the last 60000 bytes, into the job.get reply. The tests start jobs directly but
 * query and cancel them through the registered handlers, polling until a job has ended.
 * Environment variables and the agent's jobs are shared by the whole process, so a job that waits
 * on a test's local flag has to be released and awaited before that test returns.
 */
#include "agent/jobs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/log_tail.h"
#include "agent/registry.h"
#include "base/files.h"
#include "base/text.h"
#include "support/testenv.h"

namespace {

namespace json = base::json;

// Each test gets its own fixture object and so its own directory, which keeps log files of
// different tests apart.
class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PANEL_LOG", dir_.path().c_str(), 1);
    ::mkdir(dir_.sub("jobs").c_str(), 0750);
    // PANEL_LOG and the jobs directory are in place before Init and before the first job opens its
    // log.
    agent::Init();
  }

  // Takes the handler from the registry and runs it through safeCall, without a socket. Empty
  // params stand for a request that left them out.
  static base::Result<json::Raw> call(const std::string& action, const std::string& params = "") {
    const agent::Handler* h = agent::Lookup(action);
    if (!h) return base::Error("no handler");
    return agent::safeCall(*h, json::Raw(params));
  }

  static agent::Job get(const std::string& id) {
    agent::Job job;
    auto r = call("job.get", "{\"id\":\"" + id + "\"}");
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_FALSE(json::Unmarshal(r.value.text, job));
    return job;
  }

  // Polls for about 5 seconds (500 times 10 ms). After that it returns the job as it is, possibly
  // still "running", so a stuck job fails the caller's checks instead of hanging the test.
  static agent::Job waitEnd(const std::string& id) {
    for (int i = 0; i < 500; ++i) {
      agent::Job job = get(id);
      if (job.Status != "running") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return get(id);
  }

  testenv::TempDir dir_;
};

TEST_F(JobsTest, IdsLogFileAndResult) {
  std::string a = agent::StartJob("t.a", "Titel A", [](agent::Writer& w) -> base::Result<json::Raw> {
    w.write("Schritt 1\n");
    // The writer's address is the only thing here that tells SetProgress which job is meant.
    agent::SetProgress(&w, 50, "halb");
    return json::ToRaw(json::Object().set("n", 3));
  });
  std::string b = agent::StartJob("t.b", "Titel B", [](agent::Writer&) -> base::Result<json::Raw> {
    return agent::NoResult();
  });
  EXPECT_NE(a, b);  // started within one second: the counter tells them apart
  agent::Job ja = waitEnd(a);
  EXPECT_EQ(ja.Status, "done");
  EXPECT_EQ(ja.Type, "t.a");
  EXPECT_EQ(ja.Title, "Titel A");
  EXPECT_EQ(ja.Result.text, "{\"n\":3}");
  EXPECT_EQ(ja.Progress, 50);
  EXPECT_EQ(ja.Detail, "halb");
  // The agent adds an empty line and "Fertig." to the job's own output; the log file below has to
  // hold the same text.
  EXPECT_EQ(ja.Log, "Schritt 1\n\nFertig.\n");
  EXPECT_FALSE(ja.Ended.IsZero());
  EXPECT_EQ(testenv::ReadText(dir_.sub("jobs/" + a + ".log")), "Schritt 1\n\nFertig.\n");
  struct stat st;
  ASSERT_EQ(::stat(dir_.sub("jobs/" + a + ".log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  agent::Job jb = waitEnd(b);
  EXPECT_EQ(jb.Result.text, "null");
  // Looks at the raw reply because the member must be present as null, which the decoded job alone
  // would not prove.
  auto raw = call("job.get", "{\"id\":\"" + b + "\"}");
  EXPECT_NE(raw.value.text.find("\"result\":null"), std::string::npos);
}

TEST_F(JobsTest, FailuresAndEscapedExceptions) {
  std::string failed = agent::StartJob("t.f", "F", [](agent::Writer&) -> base::Result<json::Raw> {
    return base::Error("ging schief");
  });
  std::string thrown = agent::StartJob("t.x", "X", [](agent::Writer&) -> base::Result<json::Raw> {
    throw std::runtime_error("Absturz");
  });
  agent::Job jf = waitEnd(failed);
  EXPECT_EQ(jf.Status, "failed");
  EXPECT_EQ(jf.Error, "ging schief");
  // The job wrote nothing itself, so the log consists only of the ending that a failure adds.
  EXPECT_EQ(jf.Log, "\nFEHLER: ging schief\n");
  agent::Job jx = waitEnd(thrown);
  EXPECT_EQ(jx.Status, "failed");
  // The prefix tells an escaped exception from an error the job returned, which is reported as it
  // is.
  EXPECT_EQ(jx.Error, "interner Fehler: Absturz");
}

TEST_F(JobsTest, RunningJobWritesZeroEndAndListCapsAt60NewestFirst) {
  // Holds all 70 jobs in the running state until the checks are done. The jobs refer to this local
  // variable, so it must outlive them.
  std::atomic<bool> release{false};
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) {
    ids.push_back(agent::StartJob("t.l", "L" + std::to_string(i), [&release](agent::Writer&) -> base::Result<json::Raw> {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return agent::NoResult();
    }));
  }
  auto raw = call("job.get", "{\"id\":\"" + ids[0] + "\"}");
  // A job that has not ended reports the zero time, not a missing member.
  EXPECT_NE(raw.value.text.find("\"ended\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  auto list = call("job.list");
  ASSERT_FALSE(list.err);
  std::vector<agent::Job> jobs;
  ASSERT_FALSE(json::Unmarshal(list.value.text, jobs));
  // Of 70 jobs the newest 60 are listed, from ids[69] down to ids[10]; ids[0] to ids[9] fall off.
  ASSERT_EQ(jobs.size(), 60u);
  EXPECT_EQ(jobs.front().ID, ids.back());
  EXPECT_EQ(jobs.back().ID, ids[10]);
  // The list leaves out the log text, which job.get supplies for a single job.
  EXPECT_TRUE(jobs.front().Log.empty());
  release = true;
  for (const auto& id : ids) waitEnd(id);
}

TEST_F(JobsTest, LogTailAndCancelRules) {
  std::string big = agent::StartJob("t.big", "B", [](agent::Writer& w) -> base::Result<json::Raw> {
    // 59992 bytes and the 9 of the ending make 60001, so exactly one "x" is lost.
    w.write(std::string(60000 - 8, 'x'));  // plus "\nFertig.\n": one byte over the tail
    return agent::NoResult();
  });
  agent::Job jb = waitEnd(big);
  // The mark for a cut log comes on top of the 60000 bytes: three bytes for the ellipsis and one
  // for the line feed, 60004 in all.
  ASSERT_EQ(jb.Log.size(), 60000u + std::string("…\n").size());
  EXPECT_EQ(jb.Log.substr(0, 5), "…\nx");
  EXPECT_EQ(jb.Log.substr(jb.Log.size() - 9), "\nFertig.\n");

  std::atomic<bool> release{false};
  std::string plain = agent::StartJob("t.p", "P", [&release](agent::Writer&) -> base::Result<json::Raw> {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return agent::NoResult();
  });
  std::string cancellable = agent::StartJobCtx("t.c", "C", true,
                                               [](std::stop_token stop, agent::Writer&) -> base::Result<json::Raw> {
                                                 // Cancelling is cooperative: the job has to look at
                                                 // its stop token and return by itself.
                                                 while (!stop.stop_requested())
                                                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                                 return base::Error("abgebrochen");
                                               });
  auto list = call("job.list");
  EXPECT_NE(list.value.text.find("\"cancelable\":true"), std::string::npos);
  auto refused = call("job.cancel", "{\"id\":\"" + plain + "\"}");
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.text(), "dieser Job kann nicht abgebrochen werden");
  auto ok = call("job.cancel", "{\"id\":\"" + cancellable + "\"}");
  EXPECT_FALSE(ok.err);
  agent::Job jc = waitEnd(cancellable);
  // There is no status of its own for a cancelled job; the error it returned makes it "failed".
  EXPECT_EQ(jc.Status, "failed");
  EXPECT_FALSE(jc.Cancel);  // finished jobs never report cancelable
  auto again = call("job.cancel", "{\"id\":\"" + cancellable + "\"}");
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.text(), "Job läuft nicht");
  // An id that does not exist gets the same answer as a job that has ended.
  auto unknown = call("job.cancel", "{\"id\":\"0-0\"}");
  EXPECT_EQ(unknown.err.text(), "Job läuft nicht");
  // The plain job cannot be cancelled, so the flag is its only way out, and it must end before the
  // flag is destroyed.
  release = true;
  waitEnd(plain);
}

TEST_F(JobsTest, ChattyJobKeepsOnlyTheRepliedTailInMemory) {
  // Lines of varying length with two-byte characters, then one write larger
  // than the tail and more lines: every way the ring can wrap.
  std::string id = agent::StartJob("t.chatty", "C", [](agent::Writer& w) -> base::Result<json::Raw> {
    // 96 two-byte characters, 192 bytes. The lines take 0 to 48 of them, and the even length in
    // substr keeps each character whole.
    std::string umlauts;
    for (int k = 0; k < 96; ++k) umlauts += "ä";
    for (int i = 0; i < 60000; ++i) w.write("Zeile " + std::to_string(i) + umlauts.substr(0, 2 * (i % 49)) + "\n");
    // Larger than the 60000 bytes of the tail, so this one write replaces everything held so far.
    w.write(std::string(70001, 'y'));
    // These lines come to about 70 KB, enough to push the whole block of "y" out of the tail
    // again.
    for (int i = 0; i < 3000; ++i) w.write("Paket " + std::to_string(i) + " eingerichtet\n");
    return agent::NoResult();
  });
  agent::Job job = waitEnd(id);
  ASSERT_EQ(job.Status, "done");
  const std::string file = testenv::ReadText(dir_.sub("jobs/" + id + ".log"));
  ASSERT_GT(file.size(), 3u * 1024 * 1024);  // the whole log stays in its file
  EXPECT_LE(agent::JobLogBytesHeld(id), 60000u);
  // The expected tail is cut from the file, independently of the ring. ToValidUTF8 allows for a
  // cut that falls inside a character.
  EXPECT_EQ(job.Log, "…\n" + base::ToValidUTF8(file.substr(file.size() - 60000)));
  EXPECT_EQ(get(id).Log, job.Log);  // asked again: the same tail
}

// Checks the ring alone with room for 5 bytes, small enough to follow by hand. In the sixth case
// "cdefghijk" is longer than the ring and leaves "ghijk"; "l" then pushes out the "g", giving
// "hijkl". An exact fit such as "abcde" does not count as cut; the first lost byte does.
TEST(LogTail, RingKeepsTheLastBytesInOrder) {
  struct Case {
    std::vector<std::string> writes;
    std::string text;
    bool cut;
  };
  const std::vector<Case> cases = {
      {{}, "", false},
      {{"ab", "cd"}, "abcd", false},
      {{"abcde"}, "abcde", false},
      {{"abc", "def"}, "bcdef", true},
      {{"abcdefgh"}, "defgh", true},
      {{"ab", "cdefghijk", "l"}, "hijkl", true},
      {{"abcd", "e", "f", "g", "h", "i", "j", "k"}, "ghijk", true},
  };
  for (const Case& c : cases) {
    agent::LogTail tail(5);
    std::string all;
    for (const std::string& w : c.writes) {
      tail.append(w);
      all += w;
    }
    EXPECT_EQ(tail.text(), c.text) << all;
    EXPECT_EQ(tail.cut(), c.cut) << all;
    EXPECT_LE(tail.heldBytes(), 5u) << all;
  }
}

TEST_F(JobsTest, PruningOldLogsAndUpdateLog) {
  testenv::WriteText(dir_.sub("jobs/alt.log"), "alt");
  testenv::WriteText(dir_.sub("jobs/neu.log"), "neu");
  // Access and modification time both go back 31 days; neu.log keeps the current time and has to
  // survive.
  struct timespec times[2] = {{::time(nullptr) - 31 * 86400, 0}, {::time(nullptr) - 31 * 86400, 0}};
  ::utimensat(AT_FDCWD, dir_.sub("jobs/alt.log").c_str(), times, 0);
  std::string log(5 * 1024 * 1024 + 10, 'a');
  // Marks the byte exactly 1 MiB before the end. It must come first after the pruning, which shows
  // that the newest part is kept and where the cut lies.
  log.replace(log.size() - 1024 * 1024, 1, "B");
  testenv::WriteText(dir_.sub("update.log"), log);
  // The service manager holds update.log open for appending while an update
  // runs; what it writes after the pruning must land in the file read later.
  int appender = ::open(dir_.sub("update.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(appender, 0);
  // Has to shorten update.log in place: replacing it by a renamed copy would leave the open
  // descriptor on the old file, and "NEU" would be missing below.
  agent::pruneJobLogsOnce();
  EXPECT_FALSE(base::FileExists(dir_.sub("jobs/alt.log")));
  EXPECT_TRUE(base::FileExists(dir_.sub("jobs/neu.log")));
  ASSERT_EQ(::write(appender, "NEU\n", 4), 4);
  ::close(appender);
  std::string cut = testenv::ReadText(dir_.sub("update.log"));
  // The 1 MiB that was kept plus the 4 bytes appended afterwards.
  EXPECT_EQ(cut.size(), 1024u * 1024u + 4);
  EXPECT_EQ(cut[0], 'B');
  EXPECT_EQ(cut.substr(cut.size() - 5), "aNEU\n");
  struct stat st;
  ASSERT_EQ(::stat(dir_.sub("update.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(JobsTest, ProgramOutputKeepsCharactersThatPipeReadsCutApart) {
  // After the leading "x" every character starts at an odd offset, so reads
  // of even size cut characters apart; the pause cuts one for certain. The
  // byte \377 is invalid anywhere, and the lone lead byte at the very end
  // never gets its second byte.
  const std::string script =
      "printf 'x\\303'; sleep 0.2; printf '\\244'; yes ä | tr -d '\\n' | head -c 204800; printf '\\377\\303'";
  std::string id = agent::StartJob("t.utf8", "U", [&script](agent::Writer& w) -> base::Result<json::Raw> {
    auto r = agent::Run(&w, {}, "sh", {"-c", script});
    if (r.err) return r.err;
    return agent::NoResult();
  });
  agent::Job job = waitEnd(id);
  ASSERT_EQ(job.Status, "done") << job.Error;
  // Run writes the command line into the log before the program's output.
  std::string expected = "$ sh -c " + script + "\nx";
  // One character comes from the two halves around the pause, the other 102400 from the 204800
  // bytes that head lets through.
  for (int i = 0; i < 1 + 102400; ++i) expected += "ä";
  // The invalid byte and the lone lead byte each become one replacement character of three bytes.
  expected += "\xEF\xBF\xBD\xEF\xBF\xBD\nFertig.\n";
  const std::string file = testenv::ReadText(dir_.sub("jobs/" + id + ".log"));
  // Must come before std::mismatch, which gets no end for the expected text and would read past it
  // if the file were longer.
  ASSERT_EQ(file.size(), expected.size());
  auto diff = std::mismatch(file.begin(), file.end(), expected.begin());
  EXPECT_EQ(diff.first, file.end()) << "erste Abweichung bei Byte " << (diff.first - file.begin());
}

TEST_F(JobsTest, UpdateTriggerChecksTheFileName) {
  ::setenv("PANEL_DATA", dir_.path().c_str(), 1);
  ::setenv("PANEL_DRYRUN", "1", 1);
  // In turn: a slash, a space, 121 characters before the ending, the ending in capitals, nothing
  // before the ending, and a path to the parent directory.
  for (const std::string& bad : {std::string("a/b.zip"), std::string("a b.zip"), std::string(121, 'x') + ".zip",
                                 std::string("paket.ZIP"), std::string(".zip"), std::string("../x.zip")}) {
    auto r = call("panel.update", json::Marshal(json::Object().set("file", bad)));
    ASSERT_TRUE(r.err) << bad;
    EXPECT_EQ(r.err.text(), "ungültiger Dateiname") << bad;
  }
  // 120 characters before the ending are still accepted: the request gets past the name check and
  // fails only because there is no such file.
  auto missing = call("panel.update", "{\"file\":\"" + std::string(120, 'x') + ".zip\"}");
  EXPECT_EQ(missing.err.text(), "Update-Datei nicht gefunden");
  ::mkdir(dir_.sub("updates").c_str(), 0750);
  testenv::WriteText(dir_.sub("updates/kovra-0.22.3.zip"), "PK");
  auto started = call("panel.update", "{\"file\":\"kovra-0.22.3.zip\"}");
  ASSERT_FALSE(started.err) << started.err.text();
  EXPECT_NE(started.value.text.find("\"unit\":\"kovra-update-"), std::string::npos);
  auto log = call("panel.updatelog");
  // An update.log that does not exist yet reads as an empty log, not as an error.
  EXPECT_EQ(log.value.text, "{\"log\":\"\"}");
  testenv::WriteText(dir_.sub("update.log"), std::string(19000, 'a') + std::string(2000, 'b'));
  auto tail = call("panel.updatelog");
  // Of the 21000 bytes the last 20000 are returned, so the first 1000 "a" are missing.
  EXPECT_EQ(tail.value.text, "{\"log\":\"" + std::string(18000, 'a') + std::string(2000, 'b') + "\"}");
  ::unsetenv("PANEL_DRYRUN");
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // Copies the old value before setenv, which may invalidate the pointer from getenv. nullopt
    // records that the variable was not set, as opposed to being empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    // Goes backwards so that the oldest value wins when a name was changed twice: unset, then "A",
    // then "B" saves unset and "A", and undoing restores "A" first and then unsets it.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(JobsTest, UpdateTriggerHandsTheInstallerToTheServiceManager) {
  ScopedEnv env;
  env.unset("PANEL_DRYRUN");
  env.set("PANEL_DATA", dir_.path());
  env.set("PANEL_OPT", dir_.sub("opt"));
  // The directory with the fakes comes first, so a program there is found before the system's own;
  // the rest of PATH stays usable.
  env.set("PATH", testenv::SourceDir() + "/tests/fakes:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  env.set("FAKE_SYSTEMD_RUN_ARGV", dir_.sub("argv"));
  env.set("FAKE_SYSTEMD_RUN_NOEXEC", "1");
  ::mkdir(dir_.sub("updates").c_str(), 0750);
  testenv::WriteText(dir_.sub("updates/kovra-0.22.3.zip"), "PK");

  // The unit name ends in a Unix time. Taking the clock before and after the call gives the range
  // it must lie in.
  const int64_t before = base::Time::Now().Unix();
  auto started = call("panel.update", "{\"file\":\"kovra-0.22.3.zip\"}");
  const int64_t after = base::Time::Now().Unix();
  ASSERT_FALSE(started.err) << started.err.text();
  struct Started {
    std::string Unit;
    static constexpr auto jsonFields() { return std::tuple{json::field("unit", &Started::Unit)}; }
  } reply;
  ASSERT_FALSE(json::Unmarshal(started.value.text, reply));
  const std::string prefix = "kovra-update-";
  ASSERT_EQ(reply.Unit.substr(0, prefix.size()), prefix);
  const int64_t stamp = std::stoll(reply.Unit.substr(prefix.size()));
  // stoll stops at the first character that is not a digit, so "123abc" would pass as 123;
  // rebuilding the name rules out such a remainder.
  EXPECT_EQ(reply.Unit, prefix + std::to_string(stamp));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  const std::string log = dir_.sub("update.log");
  // One argument per line, in order: the options first, then the installed program with its own
  // arguments. Both output streams are appended to the update.log that panel.updatelog reads.
  EXPECT_EQ(testenv::ReadText(dir_.sub("argv")),
            "--unit=" + reply.Unit + "\n"
            "--collect\n"
            "--property=StandardOutput=append:" + log + "\n"
            "--property=StandardError=append:" + log + "\n" +
            dir_.sub("opt/bin/kovra") + "\n"
            "update\n" +
            dir_.sub("updates/kovra-0.22.3.zip") + "\n");

  // Without a service manager systemd-run fails; its last lines reach the user.
  env.set("FAKE_SYSTEMD_RUN_FAIL",
          "eins\nzwei\ndrei\nvier\nfünf\nsechs\nFailed to connect to bus: No such file or directory");
  // Of the seven lines the last six are kept and joined with " | ", so "eins" is dropped.
  auto failed = call("panel.update", "{\"file\":\"kovra-0.22.3.zip\"}");
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err.text(),
            "systemd-run: zwei | drei | vier | fünf | sechs | Failed to connect to bus: No such file or directory");
}

}  // namespace
