// Taking a site picture with stand-in browsers (shell scripts that write,
// link or withhold the PNG, fail or hang), run as nobody like the real one,
// and storing pictures in a pictures folder that its owner may have rigged.
#include "hosting/hostagent/shots/shots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/shots/fixture.h"
#include "support/testenv.h"

namespace {

using shots_test::entries;
using shots_test::makePNG;
using shots_test::RGBA;

// A stand-in browser: finds the output file among its arguments as
// "--screenshot=<file>" (Chromium) or takes the last argument (wkhtmltoimage).
constexpr const char* kFindOut =
    "#!/bin/sh\n"
    "out=\n"
    "for a; do case \"$a\" in --screenshot=*) out=\"${a#--screenshot=}\";; esac; out_last=\"$a\"; done\n"
    "[ -n \"$out\" ] || out=\"$out_last\"\n";

// Fixture for runs of a real child process: pictures folder and scratch root both lie below one
// temporary folder, so a test can list exactly what a run left behind.
class TakeShot : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is; unsetting
  // variables that were not set does no harm.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the browser runs as nobody: needs root";
    ::setenv("PANEL_DATA", dir.sub("data").c_str(), 1);
    ::setenv("TMPDIR", dir.sub("tmp").c_str(), 1);
    ASSERT_EQ(::mkdir(dir.sub("tmp").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.sub("bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.sub("drop").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.sub("drop").c_str(), 0777), 0);
    // Left half light, right half dark blue, split at x = 640. Scaled to half size the split lies
    // at x = 320, which the pixel checks rely on.
    testenv::WriteText(dir.sub("ok.png"), makePNG(1280, 800, [](int x, int) {
                         return x < 640 ? RGBA{250, 250, 250, 255} : RGBA{30, 60, 90, 255};
                       }));
  }
  void TearDown() override {
    ::unsetenv("PANEL_DATA");
    ::unsetenv("TMPDIR");
  }

  // A renderer at bin/<name> whose body follows the output lookup.
  std::string renderer(const std::string& body, const std::string& name = "chromium") {
    // Scripts with the same name share one path, so in a loop each case replaces the script of the
    // case before. Mode 0755 lets nobody execute it.
    const std::string path = dir.sub("bin/" + name);
    testenv::WriteText(path, std::string(kFindOut) + body, 0755);
    return path;
  }
  // Puts a file that does not exist ahead of the wanted one, so each run also has to pass over a
  // missing candidate. The limit of 20 seconds is far above what the scripts need unless a test
  // shortens it.
  base::Error take(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    hostagent::ShotRun run;
    run.renderers = {dir.sub("bin/none"), path};
    run.limit = limit;
    return hostagent::takeShot("web.test", false, run);
  }
  std::string stored() const { return dir.sub("data/shots/web.test.jpg"); }

  testenv::TempDir dir;
};

// The picture decides, not the exit status: the script copies a good PNG, complains, exits with 1,
// and the run still counts as a success.
TEST_F(TakeShot, APictureLeftByAFailingBrowserIsScaledAndStored) {
  const base::Error e = take(renderer("cp " + dir.sub("ok.png") + " \"$out\"\necho 'zu früh beendet'\nexit 1\n"));
  ASSERT_FALSE(e) << e.text();
  auto jpeg = base::ReadFile(stored());
  ASSERT_FALSE(jpeg.err) << jpeg.err.text();
  auto pic = hostagent::decodePicture(jpeg.value);
  ASSERT_FALSE(pic.err);
  EXPECT_EQ(pic.value.width, 640);
  EXPECT_EQ(pic.value.height, 400);
  // (100, 100) comes from about x = 200 in the source, the light half with red 250; (500, 100)
  // from about x = 1000, the dark half with blue 90. The tolerance of 6 covers the loss from JPEG
  // compression.
  EXPECT_NEAR(pic.value.at(100, 100)[0], 250, 6);
  EXPECT_NEAR(pic.value.at(500, 100)[2], 90, 6);
  struct stat st;
  // lstat does not follow links, so a link left under the final name would show up as one.
  ASSERT_EQ(::lstat(stored().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(dir.sub("data/shots").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(entries(dir.sub("tmp")), std::vector<std::string>{}) << "the scratch folder is removed";
  EXPECT_EQ(entries(dir.sub("data/shots")), std::vector<std::string>{"web.test.jpg"});
}

TEST_F(TakeShot, RunsAsNobodyWithItsOwnEnvironmentAndTheFixedArguments) {
  // The browser writes down what it saw into a folder open to everyone.
  const std::string seen = dir.sub("drop/seen");
  // The braces send arguments and surroundings to the notes file, while 'kein Bild' goes to
  // standard output and must turn up in the error. ${PANEL_DATA:-keins} prints keins when the
  // variable is unset: SetUp has set it in this process, so the answer shows that the child does
  // not inherit it.
  const std::string report =
      "{ for a; do echo \"[$a]\"; done\n"
      "echo \"$(id -u):$(id -g):$(id -G) n=$# home=$HOME path=$PATH lang=$LANG data=${PANEL_DATA:-keins} cwd=$(pwd)\"\n"
      "} >" + seen + "\necho 'kein Bild'\nexit 2\n";
  const base::Error chromium = take(renderer(report));
  EXPECT_EQ(chromium.text(), "Vorschau fehlgeschlagen: exit status 2 kein Bild");
  // The scratch folder has a different name on each run, so it is read back from the notes: the
  // text between "[--user-data-dir=", which is 17 characters long, and "/profile]". The full
  // comparison below then uses it.
  const std::string scratch = [&] {
    const std::string t = testenv::ReadText(seen);
    const size_t at = t.find("[--user-data-dir=") + 17;
    return t.substr(at, t.find("/profile]", at) - at);
  }();
  EXPECT_EQ(scratch.rfind(dir.sub("tmp/shot-"), 0), 0u) << scratch;
  // Compared whole, so an added, dropped or reordered argument fails; n=13 counts the arguments
  // listed. The single 65534 from id -G shows that no supplementary group of root is left, and the
  // resolver rules send both names of the site to this machine.
  EXPECT_EQ(testenv::ReadText(seen),
            "[--headless]\n[--no-sandbox]\n[--disable-gpu]\n[--hide-scrollbars]\n[--mute-audio]\n[--no-first-run]\n"
            "[--ignore-certificate-errors]\n[--window-size=1280,800]\n[--virtual-time-budget=6000]\n"
            "[--host-resolver-rules=MAP web.test 127.0.0.1, MAP www.web.test 127.0.0.1]\n"
            "[--user-data-dir=" + scratch + "/profile]\n[--screenshot=" + scratch + "/shot.png]\n[http://web.test/]\n"
            "65534:65534:65534 n=13 home=" + scratch + " path=/usr/bin:/bin lang=de_DE.UTF-8 data=keins cwd=" + scratch + "\n");

  hostagent::ShotRun run;
  // The same kind of script under the name wkhtmltoimage receives that tool's arguments instead of
  // Chromium's. The true passed below turns the address into https.
  run.renderers = {renderer("{ for a; do echo \"[$a]\"; done; } >" + seen + "\nexit 2\n", "wkhtmltoimage")};
  ASSERT_TRUE(hostagent::takeShot("web.test", true, run));
  const std::string wk = testenv::ReadText(seen);
  // A prefix comparison, since the last argument ends in the changing scratch name. Nine arguments
  // are spelled out here and the output file is the tenth, hence the ten lines counted below.
  EXPECT_EQ(wk.rfind("[--quiet]\n[--disable-local-file-access]\n[--width]\n[1280]\n[--height]\n[800]\n[--javascript-delay]\n[1500]\n[https://web.test/]\n[" +
                         dir.sub("tmp/shot-"), 0),
            0u)
      << wk;
  EXPECT_EQ(std::count(wk.begin(), wk.end(), '\n'), 10) << wk;
  EXPECT_EQ(entries(dir.sub("tmp")), std::vector<std::string>{});
}

TEST_F(TakeShot, FailuresNameTheCauseAndTheEndOfTheOutput) {
  // With ENDE the output is 404 characters long, and the message keeps the last 300 without the
  // line feed: 296 times x plus ENDE. The end is kept because the cause of a failure tends to
  // stand there.
  const std::string noise(400, 'x');
  // An exit status of 0 without a picture is a failure too, and then the output is not quoted. In
  // the pipe case a plain blocking open would hang, because nothing writes to the pipe.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"echo " + noise + "ENDE\nexit 3\n", "Vorschau fehlgeschlagen: exit status 3 " + noise.substr(0, 296) + "ENDE"},
      {"echo 'nichts'\n", "Vorschau fehlgeschlagen: kein Bild erzeugt"},
      // The browser's folder is nobody's: a link or a pipe there is not read.
      {"ln -s " + dir.sub("ok.png") + " \"$out\"\n", "Vorschau fehlgeschlagen: kein Bild erzeugt"},
      {"mkfifo \"$out\"\n", "Vorschau fehlgeschlagen: kein Bild erzeugt"},
      {"echo kaputt >\"$out\"\n", "Vorschau unlesbar: image: unknown format"},
  };
  for (const auto& c : cases) {
    const base::Error e = take(renderer(c.body));
    EXPECT_EQ(e.text(), c.error) << c.body;
    // The cases share one pictures folder, so a file stored by one of them would also fail those
    // after it.
    EXPECT_FALSE(base::FileExists(stored())) << c.body;
    EXPECT_EQ(entries(dir.sub("tmp")), std::vector<std::string>{}) << c.body;
  }
  hostagent::ShotRun none;
  none.renderers = {dir.sub("bin/none"), dir.sub("bin")};
  EXPECT_EQ(hostagent::takeShot("web.test", false, none).text(), "Vorschau-Werkzeug ist nicht installiert");
}

TEST_F(TakeShot, AHangingBrowserIsKilledWithItsWholeGroup) {
  const std::string pidFile = dir.sub("drop/pid");
  // The sleep is a child of the shell and inherits its output. Killing just the shell would leave
  // it running for a minute, so its own pid, $!, is noted for the check below.
  const base::Error e = take(renderer("sleep 60 &\necho $! >" + pidFile + "\necho 'lade Seite'\nwait\n"),
                             std::chrono::milliseconds(1500));
  EXPECT_EQ(e.text(), "Vorschau fehlgeschlagen: signal: killed lade Seite");
  const std::string pid = std::string(base::TrimSpace(testenv::ReadText(pidFile)));
  ASSERT_FALSE(pid.empty());
  // Gone, or a zombie waiting for its new parent: either way not running.
  // The signal is on its way when the run returns, so its end is awaited.
  auto state = [&] {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return std::string("weg");
    // The state letter follows the command name in parentheses, as in "123 (sleep) S 1". The name
    // may itself contain parentheses, so the last one is searched for; two characters further on
    // stands the letter.
    return line.substr(line.rfind(')') + 2, 1);
  };
  std::string last = state();
  // Waits at most 200 times 25 ms, five seconds, and stops as soon as the process is gone or a
  // zombie.
  for (int i = 0; i < 200 && last != "weg" && last != "Z"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    last = state();
  }
  EXPECT_TRUE(last == "weg" || last == "Z") << last;
  EXPECT_EQ(entries(dir.sub("tmp")), std::vector<std::string>{});
}

TEST(ShotRenderer, TheFirstExistingFileThatIsNoFolder) {
  testenv::TempDir dir;
  testenv::WriteText(dir.sub("b"), "", 0755);
  testenv::WriteText(dir.sub("c"), "", 0755);
  // The first candidate is missing and the second is a folder; b and c would both do, so the order
  // decides for b.
  EXPECT_EQ(hostagent::shotRenderer({dir.sub("a"), dir.path(), dir.sub("b"), dir.sub("c")}), dir.sub("b"));
  EXPECT_EQ(hostagent::shotRenderer({dir.sub("a"), dir.path()}), "");
}

// shot.take in test mode: the placeholder, through the action.
class ShotTakeAction : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PANEL_DRYRUN", "1", 1);
    ::setenv("PANEL_DATA", dir.sub("data").c_str(), 1);
    // Must come before call(), which dereferences the result of the lookup without a check.
    hostagent::registerShotActions();
  }
  void TearDown() override {
    ::unsetenv("PANEL_DRYRUN");
    ::unsetenv("PANEL_DATA");
  }
  base::Result<base::json::Raw> call(const std::string& action, const std::string& params) {
    return agent::safeCall(*agent::Lookup(action), base::json::Raw(params));
  }
  testenv::TempDir dir;
};

TEST_F(ShotTakeAction, StoresThePlaceholderAndReportsARenderer) {
  auto status = call("shot.status", "");
  ASSERT_FALSE(status.err);
  EXPECT_NE(status.value.text.find("\"available\":true"), std::string::npos) << status.value.text;

  // The keys are capitalised here and lower-case in the other calls: both spellings are read.
  auto r = call("shot.take", R"({"Domain":"web.test","SSL":true})");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.text, R"({"ok":true})");
  auto jpeg = base::ReadFile(dir.sub("data/shots/web.test.jpg"));
  ASSERT_FALSE(jpeg.err);
  auto pic = hostagent::decodePicture(jpeg.value);
  ASSERT_FALSE(pic.err);
  EXPECT_EQ(pic.value.width, 640);
  EXPECT_EQ(pic.value.height, 400);

  // The domain becomes part of the file name, so "../etc" would point outside the pictures folder.
  // The three bad names get the same message.
  for (const char* bad : {R"({"domain":"../etc"})", R"({"domain":""})", R"({"domain":"a b.test"})"}) {
    EXPECT_EQ(call("shot.take", bad).err.text(), "ungültige Domain") << bad;
  }
}

TEST_F(ShotTakeAction, NeverWritesThroughALinkInThePicturesFolder) {
  testenv::WriteText(dir.sub("victim"), "unberührt");
  ASSERT_FALSE(base::MkdirAll(dir.sub("data/shots"), 0750));
  ASSERT_EQ(::symlink(dir.sub("victim").c_str(), dir.sub("data/shots/web.test.jpg").c_str()), 0);
  // The call succeeds: the link is replaced by a new file instead of being followed, which leaves
  // the victim's text as it was.
  ASSERT_FALSE(call("shot.take", R"({"domain":"web.test"})").err);
  EXPECT_EQ(testenv::ReadText(dir.sub("victim")), "unberührt");
  struct stat st;
  // stat would follow a link and report the victim as a regular file, so this has to be lstat.
  ASSERT_EQ(::lstat(dir.sub("data/shots/web.test.jpg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // The folder itself replaced by a link: refused, nothing written there.
  ASSERT_FALSE(base::MkdirAll(dir.sub("elsewhere"), 0755));
  // symlink fails if the name is taken, so the real folder has to go first.
  testenv::RemoveAll(dir.sub("data/shots"));
  ASSERT_EQ(::symlink(dir.sub("elsewhere").c_str(), dir.sub("data/shots").c_str()), 0);
  EXPECT_TRUE(call("shot.take", R"({"domain":"web.test"})").err);
  EXPECT_EQ(entries(dir.sub("elsewhere")), std::vector<std::string>{});
}

}  // namespace
