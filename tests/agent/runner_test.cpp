/*
 * Runs real programs such as sh, cat and sleep through the agent's runner and compares the
 * returned output, the error text and the log. The second half drives the file writers in
 * temporary folders and looks at content, mode, owner and leftover files. PANEL_DRYRUN is
 * process-wide state that keeps runs and writes from happening, so the fixture clears it around
 * each test and the tests that need it set it themselves.
 */
#include "agent/runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/testenv.h"
#include "support/text_writer.h"

namespace {

using StringWriter = testenv::TextWriter;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("PANEL_DRYRUN"); }
  // This also runs after an ASSERT has left a test early, so tests that set the variable need not
  // clear it.
  void TearDown() override { ::unsetenv("PANEL_DRYRUN"); }
};

TEST_F(RunnerTest, FailureTextsCarryTheProgramAndItsLastLines) {
  // Eight lines go out and the error text keeps the last six, so Zeile1 and Zeile2 are missing
  // there while the value still holds them.
  auto r = agent::Run(nullptr, {}, "sh", {"-c", "for i in 1 2 3 4 5 6 7 8; do echo Zeile$i; done; exit 1"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "sh: Zeile3 | Zeile4 | Zeile5 | Zeile6 | Zeile7 | Zeile8");
  EXPECT_EQ(r.value, "Zeile1\nZeile2\nZeile3\nZeile4\nZeile5\nZeile6\nZeile7\nZeile8");

  // Without output the exit status takes its place, both in the value and after the program's
  // name.
  auto silent = agent::Run(nullptr, {}, "sh", {"-c", "exit 2"});
  ASSERT_TRUE(silent.err);
  EXPECT_EQ(silent.err.text(), "sh: exit status 2");
  EXPECT_EQ(silent.value, "exit status 2");

  auto missing = agent::Run(nullptr, {}, "gibt-es-nicht-kovra", {});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.text(),
            "gibt-es-nicht-kovra: exec: \"gibt-es-nicht-kovra\": executable file not found in $PATH");

  // Five lines go in and come back through cat, but here the error text keeps four, so "a" is
  // dropped.
  auto input = agent::RunInput("a\nb\nc\nd\ne\n", "sh", {"-c", "cat; exit 3"});
  ASSERT_TRUE(input.err);
  EXPECT_EQ(input.err.text(), "sh: b | c | d | e");
}

TEST_F(RunnerTest, OutputReachesTheLogInOrderAndInvalidUTF8IsReplaced) {
  StringWriter log;
  // printf turns \377 into the byte 0xFF, which valid UTF-8 cannot contain, so it must come out as
  // U+FFFD (ef bf bd). The command line in the log keeps the escape as typed.
  auto r = agent::Run(&log, {}, "sh", {"-c", "echo eins; echo zwei >&2; printf 'drei \\377\\n'; exit 1"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(log.text, "$ sh -c echo eins; echo zwei >&2; printf 'drei \\377\\n'; exit 1\neins\nzwei\ndrei \xef\xbf\xbd\n");
  EXPECT_EQ(r.value, "eins\nzwei\ndrei \xef\xbf\xbd");
  EXPECT_EQ(r.err.text(), "sh: eins | zwei | drei \xef\xbf\xbd");
}

TEST_F(RunnerTest, ExtraEnvironmentOverridesAndInputIsStdin) {
  ::setenv("KOVRA_RUNNER_TEST", "geerbt", 1);
  auto r = agent::Run(nullptr, {"KOVRA_RUNNER_TEST=eigen"}, "sh", {"-c", "echo $KOVRA_RUNNER_TEST"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, "eigen");
  // cat stops at end of input, so this run ends only once its stdin is closed after the text.
  auto in = agent::RunInput("geheim\n", "cat", {});
  EXPECT_FALSE(in.err);
  EXPECT_EQ(in.value, "geheim");
}

// Reads the state letter from /proc. The name in parentheses may itself hold spaces or
// parentheses, hence the search for the last one: in "812 (sleep) S 1" it is at 10 and the state
// at 12. A zombie counts as dead, since a killed process stays listed until its parent reaps it.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST_F(RunnerTest, TimeOutKillsTheWholeGroupAndStopsReading) {
  testenv::TempDir dir;
  // The inner shell writes its own pid here and then execs sleep, which keeps that pid, so the
  // file names the grandchild itself.
  const std::string pidFile = dir.sub("enkel.pid");
  agent::RunSpec spec;
  spec.program = "sh";
  // The grandchild keeps the output pipe open; the time-out must still end it all.
  spec.args = {"-c", "sh -c 'echo $$ > " + pidFile + "; exec sleep 60' & wait"};
  // Long enough for the inner shell to have written its pid, which is read back below.
  spec.timeout = std::chrono::milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  auto r = agent::RunWith(spec);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "sh: signal: killed");
  pid_t grandchild = std::stoi(testenv::ReadText(pidFile));
  // The kill takes effect asynchronously, so the check polls for about a second before judging.
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(grandchild));
}

TEST_F(RunnerTest, CancellationEndsTheProgram) {
  std::stop_source stop;
  agent::RunSpec spec;
  spec.program = "sleep";
  spec.args = {"30"};
  spec.stop = stop.get_token();
  // RunWith blocks this thread until the program ends, so the stop has to be requested from
  // another one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = agent::RunWith(spec);
  canceller.join();
  EXPECT_TRUE(r.err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(RunnerTest, TestModeTouchesNothing) {
  testenv::TempDir dir;
  ::setenv("PANEL_DRYRUN", "1", 1);
  StringWriter log;
  const std::string marker = dir.sub("marker");
  auto r = agent::Run(&log, {}, "touch", {marker});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(log.text, "$ touch " + marker + "\n");
  EXPECT_FALSE(base::FileExists(marker));
  // Without arguments the logged line still has the space after the program's name.
  StringWriter bare;
  EXPECT_FALSE(agent::Run(&bare, {}, "true", {}).err);
  EXPECT_EQ(bare.text, "$ true \n");
  // Not even the parent folder may appear, so creating folders is skipped along with the write.
  EXPECT_FALSE(agent::WriteFile(dir.sub("neu/datei"), "inhalt", 0644));
  EXPECT_FALSE(agent::WriteFileOwned(dir.sub("neu/datei"), "inhalt", 0750, 0, 0));
  EXPECT_FALSE(base::FileExists(dir.sub("neu")));
  testenv::WriteText(dir.sub("bleibt"), "x");
  agent::RemoveFile(dir.sub("bleibt"));
  EXPECT_TRUE(base::FileExists(dir.sub("bleibt")));
}

// Sorted because directory order is unspecified. Hidden names are listed too, so a leftover
// temporary file would show up.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// WriteFile, and the writer that flushes after the rename, whose file must
// be whole in place before its flush and leave no temporary file behind.
base::Error writeNow(const std::string& path, const std::string& content, mode_t mode) {
  return agent::WriteFile(path, content, mode);
}

base::Error writeFlushingLater(const std::string& path, const std::string& content, mode_t mode) {
  auto written = agent::WriteFileFlushLater(path, content, mode);
  if (written.err) return written.err;
  // With several writers of one path this may read another writer's content and return the error;
  // the threads below discard it.
  if (testenv::ReadText(path) != content) return base::Error("vor dem Flush nicht vollständig: " + path);
  return written.value.Flush();
}

// The owned writer with the test's own ids, which every user may give.
base::Error writeOwnedByUs(const std::string& path, const std::string& content, mode_t mode) {
  return agent::WriteFileOwned(path, content, mode, ::geteuid(), ::getegid());
}

TEST_F(RunnerTest, WriteFileOwnedHandsTheFileToItsGroup) {
  testenv::TempDir dir;
  const std::string path = dir.sub("skript.sh");
  // The old file has mode 0755, so 0750 afterwards must come from the call and not from the file
  // replaced.
  testenv::WriteText(path, "alt", 0755);
  // As root another group than the own one (daemon's); otherwise the own.
  const gid_t group = ::geteuid() == 0 ? 1 : ::getegid();
  ASSERT_FALSE(agent::WriteFileOwned(path, "neu", 0750, ::geteuid(), group));
  EXPECT_EQ(testenv::ReadText(path), "neu");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, which must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"skript.sh"});
}

TEST_F(RunnerTest, WriteFileReplacesAtomicallyWithTheGivenMode) {
  const struct {
    const char* name;
    base::Error (*write)(const std::string&, const std::string&, mode_t);
  } writers[] = {{"WriteFile", writeNow}, {"WriteFileFlushLater", writeFlushingLater}, {"WriteFileOwned", writeOwnedByUs}};
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    testenv::TempDir dir;
    const std::string path = dir.sub("a/b/conf");
    ASSERT_FALSE(w.write(path, "eins", 0640));
    ASSERT_FALSE(w.write(path, "zwei", 0600));
    EXPECT_EQ(testenv::ReadText(path), "zwei");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.sub("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Many writers of one path: the file ends with one whole content.
    std::vector<std::thread> threads;
    // Each thread writes 10000 copies of its own letter, a to p, so a mixture of two writes would
    // show as a second letter. The index is captured by value because the loop goes on changing
    // it.
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back(
          [&, i] { (void)w.write(path, std::string(10000, static_cast<char>('a' + i)), 0644); });
    }
    for (auto& t : threads) t.join();
    std::string content = testenv::ReadText(path);
    ASSERT_EQ(content.size(), 10000u);
    EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
    EXPECT_EQ(entries(dir.sub("a/b")), std::vector<std::string>{"conf"});
    agent::RemoveFile(path);
    EXPECT_FALSE(base::FileExists(path));
    agent::RemoveFile(path);  // a missing file is fine
  }
}

TEST_F(RunnerTest, WriteFileFlushLaterInTestModeWritesNothingAndHasNothingDue) {
  testenv::TempDir dir;
  ::setenv("PANEL_DRYRUN", "1", 1);
  auto written = agent::WriteFileFlushLater(dir.sub("neu/datei"), "inhalt", 0644);
  ASSERT_FALSE(written.err);
  EXPECT_FALSE(written.value.Flush());
  EXPECT_FALSE(base::FileExists(dir.sub("neu")));
}

TEST(RunnerLastLines, Table) {
  // The limit is a maximum: a shorter text comes back whole, and an empty one gives no separator.
  EXPECT_EQ(agent::lastLines("a\nb\nc", 2), "b | c");
  EXPECT_EQ(agent::lastLines("a", 6), "a");
  EXPECT_EQ(agent::lastLines("", 6), "");
}

}  // namespace
