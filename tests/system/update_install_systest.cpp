// The installer for real as root, against a throw-away installation and
// data folder: the systemctl stand-in starts and stops real `kovra agent`
// and `kovra serve` processes of that folder, so the restart, the health
// check and the rollback are real.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <dirent.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "support/http_client.h"
#include "support/machine.h"
#include "support/panel_process.h"
#include "support/testenv.h"
#include "support/update_package.h"

namespace {

using testenv::PackageSpec;

const std::string kRefusedSignature = "Signatur ungültig – Paket stammt nicht vom Hersteller oder wurde verändert";

// Each test gets a folder tree, a port and an installed program of its own. That program plays
// every part: it is the agent, the web process and, through install(), the updater that replaces
// its own file.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returning here leaves env_ empty, which tells TearDown that there is nothing to stop.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the installer refuses to run otherwise";
    for (const char* d : {"opt", "opt/bin", "data", "etc", "run", "log", "units", "updates"}) {
      ::mkdir(tree_.sub(d).c_str(), 0755);
    }
    // Kept in memory for the whole test, since the installer overwrites the file and the rollback
    // tests compare against these bytes. The tests expect this program to report level 32.
    oldBinary_ = testenv::ReadText(testenv::TestKeyBinary());
    testenv::WriteText(exe(), oldBinary_, 0755);
    port_ = testenv::FreePort();
    env_ = {"PANEL_OPT=" + tree_.sub("opt"),
            "PANEL_DATA=" + tree_.sub("data"),
            "PANEL_ETC=" + tree_.sub("etc"),
            "PANEL_RUN=" + tree_.sub("run"),
            "PANEL_LOG=" + tree_.sub("log"),
            "PANEL_LISTEN=127.0.0.1:" + std::to_string(port_),
            "PANEL_DRYRUN=1",  // the agent acts on nothing
            "PATH=" + testenv::SourceDir() + "/tests/fakes:" + std::string(std::getenv("PATH")),
            "FAKE_SYSTEMCTL_UNITS=" + tree_.sub("units"),
            "FAKE_SYSTEMCTL_LOG=" + tree_.sub("units/calls")};
    // A .run file holds the command line that starts a unit. One test writes its own command there
    // to replace the web process.
    testenv::WriteText(tree_.sub("units/kovra-agent.run"), exe() + " agent");
    testenv::WriteText(tree_.sub("units/kovra.run"), exe() + " serve");
  }

  void TearDown() override {
    // The services are real processes working in tree_, so they are stopped before the members,
    // and with them the folder, are destroyed.
    if (!env_.empty()) (void)systemctl({"stop", "kovra", "kovra-agent"});
  }

  std::string exe() const { return tree_.sub("opt/bin/kovra"); }

  // These calls are logged as well, so the log of a test that uses startServices() begins with the
  // test's own start.
  base::ProcessResult systemctl(const std::vector<std::string>& args) {
    base::ProcessOptions opts;
    opts.extraEnv = env_;
    return base::RunProcess(testenv::SourceDir() + "/tests/fakes/systemctl", args, opts);
  }

  // A 200 from any level counts, so during an update this cannot tell the old program from the new
  // one; healthLevel() can. Each probe uses a new client and keeps no connection across a restart.
  bool healthy() {
    testenv::HttpClient probe("https://127.0.0.1:" + std::to_string(port_));
    return probe.get("/api/health").status == 200;
  }

  // The level the health route names; "" without an answer.
  std::string healthLevel() {
    testenv::HttpClient probe("https://127.0.0.1:" + std::to_string(port_));
    auto r = probe.get("/api/health");
    base::json::Object o;
    std::string level;
    if (r.status != 200 || base::json::Unmarshal(r.body, o) || !o.has("level")) return "";
    // The level is sent as a JSON string, so a bare number would give "" here and the tests
    // compare it with text such as "32".
    if (base::json::Unmarshal(o.members().at("level").text, level)) return "";
    return level;
  }

  // A step update to the next release: its program is this code built as
  // the next level, with further payload files after it.
  static PackageSpec nextLevel(std::vector<std::pair<std::string, std::string>> more = {}) {
    PackageSpec spec;
    spec.version = testenv::NextLevelVersion();
    spec.level = testenv::NextLevel();
    // The assignment replaces the file list a PackageSpec starts with. The program becomes
    // files[0], and callers rely on that position when they read or change it.
    spec.files = {{"bin/kovra-amd64", testenv::ReadText(testenv::NextLevelBinary())}};
    spec.files.insert(spec.files.end(), more.begin(), more.end());
    return spec;
  }

  void startServices() {
    ASSERT_TRUE(systemctl({"start", "kovra-agent", "kovra"}).failure.empty());
    ASSERT_TRUE(systest::WaitFor([&] { return healthy(); }, std::chrono::seconds(20)))
        << testenv::ReadText(tree_.sub("units/kovra.log"));
    // A few seconds in, the web process records that it has rewritten the
    // cron jobs and applied the mail configuration for its level; the tests
    // take the store as it is from then.
    ASSERT_TRUE(systest::WaitFor(
        [&] {
          // A search for the quoted keys is enough here: the tests need to know that both values
          // have been recorded, not what they are.
          const std::string store = testenv::ReadText(tree_.sub("data/store.json"));
          return store.find("\"crons_level\"") != std::string::npos && store.find("\"mail_level\"") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << testenv::ReadText(tree_.sub("units/kovra.log"));
  }

  // The raw text of the file, used to see whether a unit has a process yet and whether a restart
  // gave it another one.
  std::string pidOf(const std::string& unit) { return testenv::ReadText(tree_.sub("units/" + unit + ".pid")); }

  base::ProcessResult install(const std::string& package, std::optional<uid_t> uid = std::nullopt) {
    base::ProcessOptions opts;
    opts.extraEnv = env_;
    // The two outputs stay apart: progress lines go to output, and the one line that says why an
    // update failed is checked in errors.
    opts.mergeStderr = false;
    // Leaves time for the waits inside an update, such as a health check that gets no answer and
    // the restart that follows it.
    opts.timeout = std::chrono::minutes(2);
    opts.uid = uid;
    if (uid) opts.gid = *uid;
    return base::RunProcess(exe(), {"update", package}, opts);
  }

  std::string calls() { return testenv::ReadText(tree_.sub("units/calls")); }

  // The installer's lines without their time stamps, which are checked.
  static std::vector<std::string> messages(const std::string& output) {
    // The stamp is 21 characters long: 10 for the date, a space, 8 for the time and two spaces, as
    // in "2024-01-05 10:00:00  ". That is why substr(21) below yields the bare message. Lines
    // without a stamp are kept and marked, which makes the output of a hook recognisable.
    static const RE2 stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  )");
    std::vector<std::string> out;
    for (const auto& line : base::Split(output, "\n")) {
      if (line.empty()) continue;
      if (RE2::PartialMatch(line, stamp)) {
        out.push_back(line.substr(21));
      } else {
        out.push_back("(ohne Zeitstempel) " + line);
      }
    }
    return out;
  }

  std::vector<std::string> backups() {
    std::vector<std::string> names;
    // The folder need not exist; opendir then gives null and the result is empty, which the test
    // of refused packages relies on.
    if (DIR* d = ::opendir(tree_.sub("opt/backup").c_str())) {
      while (auto* e = ::readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      }
      ::closedir(d);
    }
    return names;
  }

  testenv::TempDir tree_;
  std::vector<std::string> env_;
  std::string oldBinary_;
  int port_ = 0;
};

TEST_F(Installer, InstallsBacksUpRunsTheHookAndRestartsBothServices) {
  startServices();
  const std::string storeBefore = testenv::ReadText(tree_.sub("data/store.json"));
  ASSERT_FALSE(storeBefore.empty());
  const std::string agentBefore = pidOf("kovra-agent"), serveBefore = pidOf("kovra");

  // Three times dirname on the hook's own path removes the script's name, the hooks folder and the
  // folder around that, and so arrives at the folder of this run. stat adds its mode and owner.
  const PackageSpec spec = nextLevel({{"hooks/post-update.sh",
                                       "echo \"Hook: $PANEL_SLUG $PANEL_BIN $PANEL_OLD_LEVEL $PANEL_NEW_LEVEL $PANEL_NEW_VERSION\"\n"
                                       "run=$(dirname \"$(dirname \"$(dirname \"$0\")\")\")\n"
                                       "echo \"Ordner: $run $(stat -c '%a %U' \"$run\")\"\n"}});
  const std::string& newBinary = spec.files[0].second;
  testenv::WritePackage(tree_.sub("updates/update-33.zip"), spec);
  auto r = install(tree_.sub("updates/update-33.zip"));
  ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
  EXPECT_EQ(r.errors, "");

  auto lines = messages(r.output);
  // Six stamped lines from the installer and two unstamped ones from the hook, which stand at
  // index 4 and 5.
  ASSERT_EQ(lines.size(), 8u) << r.output;
  EXPECT_EQ(lines[0], "Prüfe update-33.zip …");
  // The closing bracket is left off on purpose: one message goes on with the package type inside
  // the brackets, the other closes them at once.
  const std::string next = spec.version + " (Stand " + std::to_string(spec.level);
  EXPECT_EQ(lines[1], "Paket ok: Tarvolo " + next + ", Typ update)");
  EXPECT_EQ(lines[2].rfind("Backup angelegt: " + tree_.sub("opt/backup/stand-32-"), 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "Führe post-update.sh aus …");
  EXPECT_EQ(lines[4], "(ohne Zeitstempel) Hook: kovra " + exe() + " 32 " + std::to_string(spec.level) + " " + spec.version);
  EXPECT_EQ(lines[6], "Starte Dienste neu …");
  EXPECT_EQ(lines[7], "Fertig: Tarvolo " + next + ") läuft.");

  // The run's own folder was root's alone, and is gone.
  const std::string folderLine = lines[5];
  const std::string prefix = "(ohne Zeitstempel) Ordner: ";
  ASSERT_EQ(folderLine.rfind(prefix, 0), 0u) << folderLine;
  // Cuts out what lies between the prefix and the next space: "Ordner: /tmp/kovra-update-ab 700
  // root" gives "/tmp/kovra-update-ab".
  const std::string runDir = folderLine.substr(prefix.size(), folderLine.find(' ', prefix.size()) - prefix.size());
  EXPECT_EQ(base::Base(runDir).rfind("kovra-update-", 0), 0u) << runDir;
  // " 700 root" has nine characters, counting both spaces.
  EXPECT_EQ(folderLine.substr(folderLine.size() - 9), " 700 root") << folderLine;
  EXPECT_FALSE(base::FileExists(runDir));

  // Compared inside EXPECT_TRUE, so a mismatch does not print two whole programs as EXPECT_EQ
  // would.
  EXPECT_TRUE(testenv::ReadText(exe()) == newBinary);
  // The mask drops the bits for the file type: 0100755 & 07777 is 0755.
  EXPECT_EQ(systest::OwnerOf(exe())->mode & 07777, 0755u);
  auto names = backups();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(names[0], R"(stand-32-\d{8}-\d{6})")) << names[0];
  const std::string backup = tree_.sub("opt/backup/" + names[0]);
  // The name carries a time stamp, so the full line can be checked only now that the folder has
  // been listed.
  EXPECT_EQ(lines[2], "Backup angelegt: " + backup);
  EXPECT_EQ(systest::OwnerOf(backup)->mode & 07777, 0700u);
  EXPECT_TRUE(testenv::ReadText(backup + "/kovra") == oldBinary_);
  EXPECT_EQ(systest::OwnerOf(backup + "/kovra")->mode & 07777, 0755u);
  EXPECT_EQ(testenv::ReadText(backup + "/store.json"), storeBefore);
  EXPECT_EQ(systest::OwnerOf(backup + "/store.json")->mode & 07777, 0600u);

  EXPECT_NE(calls().find("systemctl restart kovra-agent kovra"), std::string::npos) << calls();
  EXPECT_NE(pidOf("kovra-agent"), agentBefore);
  EXPECT_NE(pidOf("kovra"), serveBefore);
  // A new process alone would not prove the update; the running program has to name the new level
  // itself.
  EXPECT_EQ(healthLevel(), std::to_string(spec.level));
}

// A package whose program is the old one again (or any that still says the
// old level): the web process answers, but the panel did not change, and
// the update says so and rolls back.
TEST_F(Installer, AProgramStillAtTheOldLevelIsAFailedUpdate) {
  startServices();
  const std::string storeBefore = testenv::ReadText(tree_.sub("data/store.json"));
  PackageSpec spec;
  // Bytes after the end of a compiled program are not run, so this one still works and reports 32,
  // while the file differs from the old one. The comparison after the rollback can therefore tell
  // them apart.
  spec.files = {{"bin/kovra-amd64", oldBinary_ + "\n# Stand 33\n"}};
  testenv::WritePackage(tree_.sub("updates/update-33.zip"), spec);
  auto r = install(tree_.sub("updates/update-33.zip"));
  EXPECT_EQ(r.exitCode, 1) << r.output;
  const std::string cause = "Panel läuft nach dem Neustart mit Stand 32 statt Stand 33";
  EXPECT_EQ(r.errors, "Fehler: Update abgebrochen, alte Version wiederhergestellt: " + cause + "\n");
  auto lines = messages(r.output);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "FEHLER: " + cause + " – stelle alte Version wieder her …"), lines.end())
      << r.output;
  EXPECT_EQ(r.output.find("Fertig:"), std::string::npos) << r.output;
  EXPECT_TRUE(testenv::ReadText(exe()) == oldBinary_);
  EXPECT_EQ(testenv::ReadText(tree_.sub("data/store.json")), storeBefore);
  // The rollback starts the services again, and the web process may need a moment before it
  // answers.
  EXPECT_TRUE(systest::WaitFor([&] { return healthLevel() == "32"; }, std::chrono::seconds(20)));
}

// The package lies in a folder the web user owns. The installer reads it
// once, into a folder of its own; a package swapped for another as soon as
// that read ends is never what gets installed.
TEST_F(Installer, APackageSwappedAfterTheCheckIsNeverInstalled) {
  startServices();
  PackageSpec good = nextLevel();
  // The extra line makes the genuine program different from the plain next-level build, so the
  // last check accepts these exact bytes and no others.
  good.files[0].second += "\n# echt\n";
  const std::string pkg = tree_.sub("updates/update-33.zip");
  testenv::WritePackage(pkg, good);
  auto swapped = testenv::PackageEntries(good);
  // One entry gets other data while the rest stays as it was made for the genuine package.
  swapped[2].data = "#!/bin/sh\necho untergeschoben\n";
  testenv::WriteZip(tree_.sub("updates/evil.tmp"), swapped);

  // The folder is watched, not the file, because events then carry a name and the watch outlives
  // the rename. It is set up before the installer starts and after both archives are written, so
  // the opens counted are those made from here on.
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, tree_.sub("updates").c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  std::atomic<bool> done{false};
  std::atomic<int> opens{0};
  std::atomic<bool> swappedIn{false};
  std::thread watcher([&] {
    // The buffer is read as inotify_event structures and has to be aligned like them.
    alignas(struct inotify_event) char buf[4096];
    while (!done) {
      struct pollfd p = {in, POLLIN, 0};
      // The timeout of 50 ms lets the loop look at done again even when no event arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(in, buf, sizeof buf);
      // One read can return several events of different length. Each takes the 16 bytes of the
      // structure plus len, the padded name: "update-33.zip" is padded to 16, so the next event
      // starts 32 bytes further on.
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
        if (ev->len && std::string(ev->name) == "update-33.zip") {
          if (ev->mask & IN_OPEN) ++opens;
          // exchange returns the previous value, so the rename happens on the first close and no
          // later one. Both files lie in the same folder, which lets rename replace the package in
          // a single step.
          if ((ev->mask & IN_CLOSE_NOWRITE) && !swappedIn.exchange(true)) {
            ::rename(tree_.sub("updates/evil.tmp").c_str(), pkg.c_str());
          }
        }
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
  });
  auto r = install(pkg);
  // The watcher is joined before the descriptor is closed and before the counters are compared, so
  // it no longer uses either.
  done = true;
  watcher.join();
  ::close(in);

  EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
  EXPECT_TRUE(swappedIn);
  // After the swap the name leads to the other package, so a second open by that name would have
  // read the wrong one.
  EXPECT_EQ(opens, 1) << "the package is read once";
  EXPECT_TRUE(testenv::ReadText(exe()) == good.files[0].second);
}

// A hook that fails: the old executable and store come back, and the web
// service is stopped before the store does, so its copy in memory cannot
// be saved over the restored file (this web unit saves when it is ended).
TEST_F(Installer, FailedHookRollsBackAndTheStoreStaysRestored) {
  // On TERM the script writes an outdated store and ends. A shell runs a trap once the command in
  // the foreground is done, so the short sleep keeps that delay to about 0.1 seconds.
  testenv::WriteText(tree_.sub("web.sh"),
                     "trap 'echo \"{\\\"veraltet\\\": true}\" > \"$PANEL_DATA/store.json\"; exit 0' TERM\n"
                     "while :; do sleep 0.1; done\n",
                     0755);
  testenv::WriteText(tree_.sub("units/kovra.run"), "/bin/sh " + tree_.sub("web.sh"));
  testenv::WriteText(tree_.sub("data/store.json"), "{\"stand\": \"alt\"}\n", 0640);
  ASSERT_TRUE(systemctl({"start", "kovra-agent", "kovra"}).failure.empty());
  // The script answers no requests, so the pid file has to show that it runs; healthy() would wait
  // in vain.
  ASSERT_TRUE(systest::WaitFor([&] { return !pidOf("kovra").empty(); }, std::chrono::seconds(5)));

  PackageSpec spec;
  // The hook changes the store before it fails. Without that, an unrestored store would look the
  // same as a restored one.
  spec.files = {{"bin/kovra-amd64", "#!/bin/sh\nexit 0\n"},
                {"hooks/post-update.sh", "echo '{\"stand\": \"neu\"}' > \"$PANEL_DATA/store.json\"\nexit 3\n"}};
  testenv::WritePackage(tree_.sub("updates/update-33.zip"), spec);
  auto r = install(tree_.sub("updates/update-33.zip"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errors, "Fehler: Update abgebrochen, alte Version wiederhergestellt: post-update.sh: exit status 3\n");
  auto lines = messages(r.output);
  ASSERT_GE(lines.size(), 5u) << r.output;
  EXPECT_EQ(lines[4], "FEHLER: post-update.sh: exit status 3 – stelle alte Version wieder her …");

  EXPECT_TRUE(testenv::ReadText(exe()) == oldBinary_);
  EXPECT_EQ(testenv::ReadText(tree_.sub("data/store.json")), "{\"stand\": \"alt\"}\n");
  auto owner = systest::OwnerOf(tree_.sub("data/store.json"));
  // The file was written with 0640 above, so 0600 shows that the installer sets the mode itself.
  EXPECT_EQ(owner->mode & 07777, 0600u);
  // The restored store goes to the service's user where the machine has one, and to root
  // otherwise.
  EXPECT_EQ(owner->user, systest::UserID("kovra") ? "kovra" : "root");
  const std::string log = calls();
  // The newline keeps "stop kovra-agent" from matching. The restart is then searched from this
  // position on, which proves that it came after the stop.
  const size_t stop = log.find("systemctl stop kovra\n");
  ASSERT_NE(stop, std::string::npos) << log;
  EXPECT_NE(log.find("systemctl restart kovra-agent kovra", stop), std::string::npos) << log;
}

TEST_F(Installer, UnansweredHealthCheckBringsTheOldVersionBack) {
  startServices();
  const std::string storeBefore = testenv::ReadText(tree_.sub("data/store.json"));
  PackageSpec spec;
  // The new program ends at once, so the port stays silent after the restart. With no hook in the
  // package, the health check is what fails.
  spec.files = {{"bin/kovra-amd64", "#!/bin/sh\nexit 1\n"}};
  testenv::WritePackage(tree_.sub("updates/update-33.zip"), spec);
  auto r = install(tree_.sub("updates/update-33.zip"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errors, "Fehler: Update abgebrochen, alte Version wiederhergestellt: Panel antwortet nach dem Neustart nicht\n");
  EXPECT_TRUE(testenv::ReadText(exe()) == oldBinary_);
  EXPECT_EQ(testenv::ReadText(tree_.sub("data/store.json")), storeBefore);
  EXPECT_TRUE(systest::WaitFor([&] { return healthy(); }, std::chrono::seconds(20))) << "the old version serves again";
  const std::string log = calls();
  const size_t first = log.find("systemctl restart kovra-agent kovra");
  ASSERT_NE(first, std::string::npos);
  // Two restarts are expected, one into the new program and one back into the old. Searching from
  // first + 1 skips the match already found.
  EXPECT_NE(log.find("systemctl restart kovra-agent kovra", first + 1), std::string::npos) << log;
}

TEST_F(Installer, RefusedPackagesChangeNothing) {
  testenv::TempDir keys;
  testenv::NewEd25519Key(keys.sub("fremd.pem"));
  // climbs and dot add a bad path to the files a PackageSpec starts with, while noProgram replaces
  // them, so each package has one thing wrong with it.
  PackageSpec climbs, dot, noProgram, installed;
  climbs.files.push_back({"../x", "hinaus"});
  dot.files.push_back({".", "punkt"});
  noProgram.files = {{"bin/anderes", "x"}};
  installed.level = 32;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> write;
    std::string error;
  } cases[] = {
      {"climbing path", [&](const std::string& p) { testenv::WritePackage(p, climbs); }, "ungültiger Pfad im Paket"},
      {"dot path", [&](const std::string& p) { testenv::WritePackage(p, dot); }, "ungültiger Pfad im Paket"},
      {"no program", [&](const std::string& p) { testenv::WritePackage(p, noProgram); },
       "Paket enthält kein Programm für amd64"},
      {"installed level", [&](const std::string& p) { testenv::WritePackage(p, installed); },
       "Stand 32 (Version 0.23.0) ist bereits installiert"},
      {"foreign key", [&](const std::string& p) { testenv::WritePackage(p, {}, keys.sub("fremd.pem")); },
       kRefusedSignature},
  };
  // The cases share one file name and one installation; a refusal that changed something would
  // show in the checks after the loop.
  for (const auto& c : cases) {
    c.write(tree_.sub("updates/p.zip"));
    auto r = install(tree_.sub("updates/p.zip"));
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_EQ(r.errors, "Fehler: " + c.error + "\n") << c.what;
  }
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(testenv::ReadText(exe()) == oldBinary_);
  // The services were not started here, so an empty log means that the installer did not call
  // systemctl even once.
  EXPECT_EQ(calls(), "");

  // A package with nothing changed and no foreign key, so what is refused here is the user and not
  // the package.
  testenv::WritePackage(tree_.sub("updates/p.zip"), {});
  auto asNobody = install(tree_.sub("updates/p.zip"), 65534);
  EXPECT_EQ(asNobody.exitCode, 1);
  EXPECT_EQ(asNobody.errors, "Fehler: Updates müssen als root eingespielt werden\n");
}

}  // namespace
