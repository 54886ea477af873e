// The update routes of the real `kovra serve` (the build that trusts the
// tests' key) beside an agent in test mode.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "update/manifest.h"
#include "update_env.h"

namespace {

using testenv::PackageSpec;
using testenv::PanelProcess;
using namespace updatetest;

// Names in data/updates, sorted because readdir promises no order. A missing folder gives the same
// empty list as an empty one. Hidden files are listed too, so a leftover temporary file would show
// up in the comparisons below.
std::vector<std::string> listUpdates(const PanelProcess& p) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(p.dir().sub("data/updates").c_str())) {
    while (auto* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class UpdateRoutes : public ::testing::Test {
 protected:
  // The web process's own passes (the online check 15 s, the package check
  // 20 s after its start) would fill the state that the cases read: put off
  // for as long as they run.
  static void SetUpTestSuite() {
    // One panel serves all cases of this suite. Its store, activity log and agent log therefore
    // carry over from one case to the next, and a case must not leave it in a state the others
    // can't work with.
    panel_ = new PanelProcess({}, testenv::NoOwnPasses(), true, testenv::TestKeyBinary());
  }
  static void TearDownTestSuite() {
    delete panel_;
    panel_ = nullptr;
  }
  // The folder itself goes, not just its content, so the next upload has to create it again; the
  // check of its mode in the first case depends on that. Activity entries are not reset, which is
  // why the install case counts them before and after.
  void SetUp() override { testenv::RemoveAll(panel_->dir().sub("data/updates")); }
  static PanelProcess* panel_;
};
PanelProcess* UpdateRoutes::panel_ = nullptr;

// The blank and both brackets turn into one underscore apiece: "Mein Update (1).zip" becomes
// "Mein_Update__1_.zip", with two underscores where the blank and the opening bracket stood side
// by side.
TEST_F(UpdateRoutes, UploadKeepsACheckedPackageUnderItsCleanedName) {
  auto c = panel_->loggedIn();
  PackageSpec spec;
  // Beyond the 1 MiB that other routes take.
  spec.files.push_back({"share/daten.bin", std::string(2 << 20, 'd')});
  const std::string bytes = packageBytes(spec);
  auto r = upload(*c, "Mein Update (1).zip", bytes);
  ASSERT_EQ(r.status, 200) << r.body;
  struct Reply {
    std::string File;
    update::Manifest Manifest;
    std::optional<std::string> Blocked;
    // Unmarshal fills the struct through this table of JSON names and members. Blocked is
    // optional, so a reply without that member leaves it empty, which is how an installable
    // package is recognised below.
    static constexpr auto jsonFields() {
      namespace json = base::json;
      return std::tuple{json::field("file", &Reply::File), json::field("manifest", &Reply::Manifest),
                        json::field("blocked", &Reply::Blocked)};
    }
  } reply;
  // Unmarshal returns an error value that is true on failure, so ASSERT_FALSE means the reply was
  // read.
  ASSERT_FALSE(base::json::Unmarshal(r.body, reply)) << r.body;
  EXPECT_EQ(reply.File, "Mein_Update__1_.zip");
  EXPECT_EQ(reply.Manifest.Level, 33);
  EXPECT_EQ(reply.Manifest.RequiresLevel, 32);
  // The file added above and one that the package has without it.
  ASSERT_EQ(reply.Manifest.Files.size(), 2u);
  EXPECT_FALSE(reply.Blocked) << "no blocked member for an installable package";
  // Looked up in the raw body to show that the offset +01:00 comes back as written and is not
  // converted to UTC.
  EXPECT_NE(r.body.find("\"created\":\"2025-03-04T10:20:00+01:00\""), std::string::npos) << r.body;
  EXPECT_EQ(listUpdates(*panel_), std::vector<std::string>{"Mein_Update__1_.zip"});
  struct stat st;
  ASSERT_EQ(::stat(panel_->dir().sub("data/updates").c_str(), &st), 0);
  // The mask drops the file type bits. The group may list and enter the folder, others get
  // nothing.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print the binary package.
  EXPECT_TRUE(testenv::ReadText(panel_->dir().sub("data/updates/Mein_Update__1_.zip")) == bytes);
}

// The uploads run while the array is being filled; the loop below then looks at replies already
// received. The cases about names and form fields send a good package, so its content can't be the
// reason for the refusal. The overlong name is 121 letters plus ".zip", 125 bytes.
TEST_F(UpdateRoutes, RefusedUploadsLeaveNothingBehind) {
  auto c = panel_->loggedIn();
  testenv::TempDir keys;
  // A fresh key that the panel doesn't trust: the package signed with it differs from a good one
  // in its signer alone.
  testenv::NewEd25519Key(keys.sub("fremd.pem"));
  const std::string good = packageBytes();
  struct Case {
    const char* what;
    testenv::HttpReply reply;
    std::string error;
  } cases[] = {
      {"capital extension", upload(*c, "update-33.ZIP", good), "bitte eine .zip-Datei hochladen"},
      {"nothing before .zip", upload(*c, ".zip", good), "ungültiger Dateiname"},
      {"name the agent refuses", upload(*c, std::string(121, 'a') + ".zip", good), "ungültiger Dateiname"},
      {"foreign signature", upload(*c, "update-33.zip", packageBytes({}, keys.sub("fremd.pem"))),
       "Signatur ungültig – Paket stammt nicht vom Hersteller oder wurde verändert"},
      {"no zip", upload(*c, "update-33.zip", "kein Archiv"), "keine gültige ZIP-Datei"},
      {"other field", upload(*c, "update-33.zip", good, "datei"), "keine Datei empfangen (max. 300 MB)"},
      {"no form", c->post("/api/updates/upload", good, {{"Content-Type", "application/zip"}}),
       "keine Datei empfangen (max. 300 MB)"},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(cs.reply.status, 400) << cs.what;
    EXPECT_EQ(testenv::ErrorOf(cs.reply), cs.error) << cs.what;
  }
  // Checked once after all seven uploads, so a file left by any one of them fails here.
  EXPECT_EQ(listUpdates(*panel_), std::vector<std::string>{});
}

// An upload that can't be installed still succeeds: it answers 200, keeps the file and gives the
// reason in "blocked". The install route checks again for itself and refuses with the same text.
TEST_F(UpdateRoutes, UploadOfTheInstalledLevelIsBlockedAndKept) {
  auto c = panel_->loggedIn();
  PackageSpec spec;
  // The version stays at the package's default. The message therefore says 0.23.0, the version of
  // the package, although the panel reports itself as 0.22.2.
  spec.level = 32;
  auto r = upload(*c, "update-32.zip", packageBytes(spec));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"blocked\":\"Stand 32 (Version 0.23.0) ist bereits installiert\""), std::string::npos)
      << r.body;
  EXPECT_EQ(listUpdates(*panel_), std::vector<std::string>{"update-32.zip"});
  auto install = c->post("/api/updates/install", "{\"file\":\"update-32.zip\"}");
  EXPECT_EQ(install.status, 400);
  EXPECT_EQ(testenv::ErrorOf(install), "Stand 32 (Version 0.23.0) ist bereits installiert");
}

TEST_F(UpdateRoutes, InstallHandsTheBaseNameToTheAgentAndRecordsTheStart) {
  auto c = panel_->loggedIn();
  ASSERT_EQ(upload(*c, "update-33.zip", packageBytes()).status, 200);
  const std::string started = "Panel-Update auf 0.23.0 (Stand 33) gestartet";
  // Counted first because the store is shared by the suite; the checks below compare with this
  // number and not with a fixed one.
  const int before = activityCount(*panel_, started, "admin");
  // Two things at once: the member name is matched whatever its case, and the path is reduced to
  // update-33.zip before it is looked up in the updates folder.
  auto r = c->post("/api/updates/install", "{\"FILE\":\"../../update-33.zip\"}");
  // 202 and not 200: the agent has taken the job, and the reply doesn't wait for the update to
  // end.
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, "{\"level\":33,\"ok\":true,\"version\":\"0.23.0\"}\n");
  EXPECT_EQ(activityCount(*panel_, started, "admin"), before + 1);
  // The agent's log shows the full path it was given, which lies in the updates folder despite the
  // "../../" in the request.
  EXPECT_NE(panel_->agent().logText().find("update " + panel_->dir().sub("data/updates/update-33.zip")),
            std::string::npos)
      << panel_->agent().logText();

  // ../store.json names store.json of the updates folder alone; a package
  // under that name is one the agent refuses. The start was recorded before
  // the agent was asked, and stays.
  const std::string moved = panel_->dir().sub("data/updates/store.json");
  // Renaming leaves the bytes and thus the signature valid, so the name is the one thing left to
  // object to.
  ASSERT_EQ(::rename(panel_->dir().sub("data/updates/update-33.zip").c_str(), moved.c_str()), 0);
  auto refused = c->post("/api/updates/install", "{\"file\":\"../store.json\"}");
  // 502 marks a refusal by the agent; what the web process finds wrong itself, as in the cases
  // below, is a 400.
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(testenv::ErrorOf(refused), "ungültiger Dateiname");
  EXPECT_EQ(activityCount(*panel_, started, "admin"), before + 2);

  // Both fail before the agent is asked. A file that doesn't exist gets the same message as one
  // that is no ZIP archive.
  struct Case {
    std::string body, error;
  } cases[] = {
      {"{\"file\":\"fehlt.zip\"}", "keine gültige ZIP-Datei"},
      {"{\"file\":", "ungültige Anfrage"},
  };
  for (const auto& cs : cases) {
    auto bad = c->post("/api/updates/install", cs.body);
    EXPECT_EQ(bad.status, 400) << cs.body;
    EXPECT_EQ(testenv::ErrorOf(bad), cs.error) << cs.body;
  }
}

// The whole body is compared, so the order of the members counts too. Without a check the online
// part is still complete: empty strings, zeros, an empty list for "steps" and the year 1 as the
// time. This holds because no case of the suite starts an online check.
TEST_F(UpdateRoutes, StatusBeforeAnyOnlineCheck) {
  auto c = panel_->loggedIn();
  auto r = c->get("/api/updates");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"level\":\"32\",\"name\":\"Tarvolo\",\"online\":{\"latest\":{\"type\":\"\",\"version\":\"\",\"level\":0,"
            "\"requires\":0,\"notes\":\"\",\"url\":\"\",\"file\":\"\",\"sha256\":\"\",\"size\":0},\"steps\":[],"
            "\"checked\":\"0001-01-01T00:00:00Z\"},\"version\":\"0.22.2\"}\n");
  EXPECT_EQ(c->get("/api/updates/log").body, "{\"log\":\"\"}\n");
  EXPECT_EQ(panel_->client()->get("/api/updates").status, 401);

  // "packages" has the wrong type here, a string. It is answered as an empty list, while
  // reboot_required from the same record is kept.
  panel_->editStore([](store::Data& d) { d.Settings["apt_result"] = "{\"packages\":\"kaputt\",\"reboot_required\":true}"; });
  auto withApt = panel_->loggedIn()->get("/api/updates");
  EXPECT_NE(withApt.body.find("\"apt\":{\"packages\":[],\"reboot_required\":true,"), std::string::npos)
      << withApt.body;
}

// Has a panel of its own because it stops the agent, which the cases on the shared panel need.
TEST(UpdateRoutesWithoutAgent, LogIsNullAndAnInstallIsRecordedButNotStarted) {
  PanelProcess panel({}, {}, true, testenv::TestKeyBinary());
  auto c = panel.loggedIn();
  // The package must be in place first, or the install below would end with a 400 before it ever
  // reached the agent.
  ASSERT_EQ(upload(*c, "update-33.zip", packageBytes()).status, 200);
  panel.stopAgent();
  auto log = c->get("/api/updates/log");
  EXPECT_EQ(log.status, 200);
  // null tells an agent that can't be reached from one whose log is empty, which gives {"log":""}
  // as in the status case.
  EXPECT_EQ(log.body, "null\n");
  auto r = c->post("/api/updates/install", "{\"file\":\"update-33.zip\"}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(testenv::ErrorOf(r), "Agent nicht erreichbar – läuft der Dienst kovra-agent?");
  // A plain 1 is enough since this store is new. The entry is there although nothing started: it
  // is written before the agent is asked.
  EXPECT_EQ(activityCount(panel, "Panel-Update auf 0.23.0 (Stand 33) gestartet"), 1);
}

}  // namespace
