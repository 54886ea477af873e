// The online update of the real `kovra serve` against a stand-in for the
// vendor's server on loopback: the check, the download and its checks, and
// the continuation of several steps across a restart.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "support/fake_vendor.h"
#include "update_env.h"
#include "web/update_info.h"

namespace {

namespace json = base::json;
using testenv::FakeVendor;
using testenv::PackageSpec;
using testenv::PanelProcess;
using namespace updatetest;

const std::string kFeed = "/api/v1/updates";

// The address is a path on the vendor's server, since full addresses are refused. The size is a
// fixed 1234 and not the package's length, which shows that the panel passes it on as the feed
// states it.
json::Object step(const PackageSpec& p, const std::string& file, const std::string& sha) {
  return json::Object()
      .set("type", p.type)
      .set("version", p.version)
      .set("level", p.level)
      .set("requires", p.requiresLevel)
      .set("notes", p.notes)
      .set("url", "/download/" + file)
      .set("file", file)
      .set("sha256", sha)
      .set("size", 1234);
}

// The steps stand in the order of installation, so the last one is also the latest. Without steps,
// latest is an empty object.
std::string feed(const std::vector<json::Object>& steps) {
  json::Object latest = steps.empty() ? json::Object() : steps.back();
  return json::Marshal(json::Object().set("latest", latest).set("steps", steps));
}

// Offers a package at /download/<file> and returns its feed step.
json::Object offer(FakeVendor& vendor, const PackageSpec& p, const std::string& file, bool withSha = true) {
  const std::string bytes = packageBytes(p);
  vendor.answer("/download/" + file, 200, bytes);
  // An empty digest stands for a feed that gives none, which leaves the signature to vouch for the
  // package.
  return step(p, file, withSha ? base::SHA256Hex(bytes) : "");
}

PackageSpec level(int64_t lvl, int64_t requiresLevel, const std::string& version, const std::string& type = "update") {
  PackageSpec p;
  p.level = lvl;
  p.requiresLevel = requiresLevel;
  p.version = version;
  p.type = type;
  return p;
}

// The condition is tried once more after the limit, so a change during the last sleep still
// counts. The steady clock keeps the limit free of changes to the system time.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return cond();
}

// The web process's own passes put off: the cases start each pass they
// count.
std::unique_ptr<PanelProcess> panelFor(const FakeVendor& vendor) {
  // The address gets two extra slashes, so every case with this panel also depends on their being
  // cut off.
  return std::make_unique<PanelProcess>(std::vector<std::string>{"PANEL_VENDOR_URL=" + vendor.baseURL() + "//"},
                                        testenv::NoOwnPasses(), true, testenv::TestKeyBinary());
}

// One vendor and one panel serve the suite. Before each case the vendor's answers and the
// downloaded files are removed, but the panel's store stays, so settings and activity entries of
// earlier cases are still there.
class OnlineUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vendor_ = new FakeVendor();
    panel_ = panelFor(*vendor_).release();
  }
  static void TearDownTestSuite() {
    // The panel goes first, since it was started with the vendor's address.
    delete panel_;
    delete vendor_;
  }
  void SetUp() override {
    vendor_->clear();
    testenv::RemoveAll(panel_->dir().sub("data/updates"));
  }
  static FakeVendor* vendor_;
  static PanelProcess* panel_;
};
FakeVendor* OnlineUpdate::vendor_ = nullptr;
PanelProcess* OnlineUpdate::panel_ = nullptr;

TEST_F(OnlineUpdate, FirstOfTwoStepsIsDownloadedAndHandedOver) {
  // The panel runs at level 32, as its request below says, so 33 fits directly and 34 has to wait
  // for 33.
  json::Object first = offer(*vendor_, level(33, 32, "0.23.0"), "update-33.zip");
  vendor_->answer(kFeed, 200, feed({first, offer(*vendor_, level(34, 33, "0.24.0"), "update-34.zip")}));
  auto c = panel_->loggedIn();
  auto r = c->post("/api/updates/online-install", "");
  ASSERT_EQ(r.status, 202) << r.body;
  // more is true because step 34 remains after this one.
  EXPECT_EQ(r.body, "{\"level\":33,\"more\":true,\"version\":\"0.23.0\"}\n");
  // The address is used without its trailing slashes.
  ASSERT_FALSE(vendor_->requests().empty());
  EXPECT_EQ(vendor_->requests().front(), "/api/v1/updates?level=32&product=kovra&version=0.22.2");
  EXPECT_EQ(vendor_->count("/download/update-33.zip"), 1u);
  // The second package stays on the server until the first is installed.
  EXPECT_EQ(vendor_->count("/download/update-34.zip"), 0u);
  // These two settings carry the run across the restart: update_continue says that steps remain,
  // update_tried holds the level handed over last. The loop cases further down depend on both.
  EXPECT_EQ(settingOf(*panel_, "update_continue"), "1");
  EXPECT_EQ(settingOf(*panel_, "update_tried"), "33");
  EXPECT_EQ(activityCount(*panel_, "Online-Update auf 0.23.0 (Stand 33) gestartet", "admin"), 1);
  const std::string stored = testenv::ReadText(panel_->dir().sub("data/updates/update-33.zip"));
  // The feed's digest is kept as JSON text, so the computed one gets quotes before the two are
  // compared.
  EXPECT_EQ(json::Raw("\"" + base::SHA256Hex(stored) + "\""), first.members().at("sha256"));
  // The agent's log shows that it was given the path of the stored file.
  EXPECT_NE(panel_->agent().logText().find("update " + panel_->dir().sub("data/updates/update-33.zip")),
            std::string::npos);

  struct Status {
    web::UpdateInfo Online;
    static constexpr auto jsonFields() { return std::tuple{json::field("online", &Status::Online)}; }
  } status;
  ASSERT_FALSE(json::Unmarshal(c->get("/api/updates").body, status));
  ASSERT_EQ(status.Online.Steps.size(), 2u);
  EXPECT_EQ(status.Online.Latest.Level, 34);
  // The value from the feed, not the length of the file that was downloaded.
  EXPECT_EQ(status.Online.Latest.Size, 1234);
  EXPECT_EQ(status.Online.Error, "");
}

TEST_F(OnlineUpdate, OneStepLeavesNothingToContinueAndAStrayPathStaysInTheFolder) {
  // A full package that requires level 0 can jump from 32 straight to 40. No digest is given, and
  // the install still goes through.
  json::Object only = offer(*vendor_, level(40, 0, "1.0.0", "full"), "x.zip", false);
  // Changed after the offer, so the download address stays valid and the file name alone leads out
  // of the folder. It is cut to x.zip, which the last check finds inside.
  only.set("file", "../../x.zip");
  vendor_->answer(kFeed, 200, feed({only}));
  auto r = panel_->loggedIn()->post("/api/updates/online-install", "");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, "{\"level\":40,\"more\":false,\"version\":\"1.0.0\"}\n");
  // Has to be empty even if an earlier case left a "1" in the shared store.
  EXPECT_EQ(settingOf(*panel_, "update_continue"), "");
  EXPECT_EQ(settingOf(*panel_, "update_tried"), "40");
  struct stat st;
  EXPECT_EQ(::stat(panel_->dir().sub("data/updates/x.zip").c_str(), &st), 0);
}

TEST_F(OnlineUpdate, RefusedStepsAndDownloadsLeaveNoFile) {
  auto c = panel_->loggedIn();
  testenv::TempDir keys;
  // A valid key pair that is not the one the panel was built to accept.
  testenv::NewEd25519Key(keys.sub("fremd.pem"));
  const std::string bad = "ungültige Antwort vom Update-Server";
  // The count of downloads tells where a step is refused. 0 means that the feed entry alone was
  // enough, 1 that the package was asked for and then failed on its status, digest, signature or
  // level. prepare is a function because it sets answers at the vendor, which are cleared before
  // every row.
  struct Case {
    const char* what;
    std::function<std::string()> prepare;  // the feed
    std::string error;
    size_t downloads;
  } cases[] = {
      {"full address",
       [&] {
         auto s = offer(*vendor_, level(33, 32, "0.23.0"), "update-33.zip");
         return feed({s.set("url", vendor_->baseURL() + "/download/update-33.zip")});
       },
       bad, 0},
      {"file without .zip", [&] { return feed({offer(*vendor_, level(33, 32, "0.23.0"), "update-33.tar")}); }, bad, 0},
      {"file the agent would refuse",
       [&] { return feed({offer(*vendor_, level(33, 32, "0.23.0"), "mein update.zip")}); }, bad, 0},
      {"digest differs",
       [&] {
         // The package itself is good; 64 times "a" has the length of a SHA-256 digest but does
         // not match it.
         auto s = offer(*vendor_, level(33, 32, "0.23.0"), "update-33.zip");
         return feed({s.set("sha256", std::string(64, 'a'))});
       },
       "Prüfsumme des Downloads stimmt nicht", 1},
      {"no digest, foreign signature",
       [&] {
         // The digest is left empty so that the signature is what fails.
         vendor_->answer("/download/update-33.zip", 200, packageBytes(level(33, 32, "0.23.0"), keys.sub("fremd.pem")));
         return feed({step(level(33, 32, "0.23.0"), "update-33.zip", "")});
       },
       "Signatur ungültig – Paket stammt nicht vom Hersteller oder wurde verändert", 1},
      {"installed level", [&] { return feed({offer(*vendor_, level(32, 31, "0.22.2"), "update-32.zip")}); },
       "Stand 32 (Version 0.22.2) ist bereits installiert", 1},
      {"download missing", [&] { return feed({step(level(33, 32, "0.23.0"), "update-33.zip", "")}); },
       "Download fehlgeschlagen (Status 404)", 1},
      {"no steps", [&] { return feed({}); }, "das Panel ist bereits aktuell", 0},
  };
  // The order counts: clear drops the last row's answers and request counts, and then prepare sets
  // up the new ones.
  for (const auto& cs : cases) {
    vendor_->clear();
    vendor_->answer(kFeed, 200, cs.prepare());
    auto r = c->post("/api/updates/online-install", "");
    EXPECT_EQ(r.status, 400) << cs.what;
    EXPECT_EQ(testenv::ErrorOf(r), cs.error) << cs.what;
    EXPECT_EQ(vendor_->count("/download/"), cs.downloads) << cs.what;
    // A refused package must not stay behind under either of the names used here, whether it was
    // never fetched or failed after the download.
    EXPECT_EQ(::access(panel_->dir().sub("data/updates/update-33.zip").c_str(), F_OK), -1) << cs.what;
    EXPECT_EQ(::access(panel_->dir().sub("data/updates/update-32.zip").c_str(), F_OK), -1) << cs.what;
  }
}

TEST_F(OnlineUpdate, FailedCheckIsStoredAndShown) {
  auto c = panel_->loggedIn();
  vendor_->answer(kFeed, 500, "kaputt");
  auto r = c->post("/api/updates/online-check", "");
  // The check itself answers 200 even though the vendor failed; the failure is part of the result,
  // which is also stored and so reaches the dashboard.
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"error\":\"Update-Server antwortet mit Status 500\""), std::string::npos) << r.body;
  EXPECT_NE(settingOf(*panel_, "update_info").find("Update-Server antwortet mit Status 500"), std::string::npos);
  auto dash = c->get("/api/dashboard");
  EXPECT_NE(dash.body.find("Update-Server antwortet mit Status 500"), std::string::npos);

  // Broken in two ways: the outer brace is not closed, and the level is a word instead of a
  // number.
  vendor_->answer(kFeed, 200, "{\"steps\": [{\"level\": \"dreiunddreißig\"}]");
  auto broken = c->post("/api/updates/online-check", "");
  EXPECT_NE(broken.body.find("\"error\":\""), std::string::npos) << broken.body;
  // Together with the line before, this asks for some message without fixing its wording.
  EXPECT_EQ(broken.body.find("\"error\":\"\""), std::string::npos) << broken.body;
}

// Steps that were stored before an update would otherwise still be offered after it. With the
// panel at level 32, both 31 and 32 drop out when the result is read, and latest falls back to
// level 0.
TEST_F(OnlineUpdate, StoredStepsAtOrBelowTheRunningLevelReadBackEmpty) {
  panel_->editStore([](store::Data& d) {
    d.Settings["update_info"] =
        feed({step(level(31, 30, "0.21.0"), "a.zip", ""), step(level(32, 31, "0.22.2"), "b.zip", "")});
  });
  auto r = panel_->loggedIn()->get("/api/updates");
  EXPECT_NE(r.body.find("\"steps\":[]"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"latest\":{\"type\":\"\",\"version\":\"\",\"level\":0"), std::string::npos) << r.body;
}

TEST(OnlineUpdateUnconfigured, TheBuiltInAddressAsksNoOne) {
  // An empty address counts as unset: the built-in one, which asks no one.
  PanelProcess panel({"PANEL_VENDOR_URL="}, {}, true, testenv::TestKeyBinary());
  auto c = panel.loggedIn();
  const std::string notConfigured =
      "kein Update-Server eingerichtet – Updates bitte als Datei einspielen";
  auto check = c->post("/api/updates/online-check", "");
  ASSERT_EQ(check.status, 200);
  // The time of the check is set even though nobody was asked: "20" is the beginning of a
  // present-day year.
  EXPECT_NE(check.body.find("\"steps\":[],\"checked\":\"20"), std::string::npos) << check.body;
  EXPECT_NE(check.body.find("\"error\":\"" + notConfigured + "\""), std::string::npos) << check.body;
  // The same message as in the check, but here as an error with status 400, because the request
  // could not be carried out.
  auto install = c->post("/api/updates/online-install", "");
  EXPECT_EQ(install.status, 400);
  EXPECT_EQ(testenv::ErrorOf(install), notConfigured);
}

// The start is recorded before the agent is asked, and stays when the agent
// cannot take the package.
TEST(OnlineUpdateWithoutAgent, TheStartIsRecordedAndStays) {
  FakeVendor vendor;
  auto panel = panelFor(vendor);
  vendor.answer(kFeed, 200, feed({offer(vendor, level(33, 32, "0.23.0"), "update-33.zip")}));
  auto c = panel->loggedIn();
  // Stopped just before the install. The feed, the download and its checks do not involve the
  // agent, so the failure comes at the handover.
  panel->stopAgent();
  auto r = c->post("/api/updates/online-install", "");
  EXPECT_NE(r.status, 202) << r.body;
  EXPECT_EQ(testenv::ErrorOf(r), "Agent nicht erreichbar – läuft der Dienst kovra-agent?");
  EXPECT_EQ(activityCount(*panel, "Online-Update auf 0.23.0 (Stand 33) gestartet", "admin"), 1);
  // The level counts as tried although the agent never got the package.
  EXPECT_EQ(settingOf(*panel, "update_tried"), "33");
}

// The restarted web process makes its first pass at once rather than after
// the quarter of a minute a real start waits.
const std::string kPassAtOnce = "PANEL_TEST_UPDATE_DELAY=0";

// A restart of the web process with a continuation due: the loop hands over
// the next step by itself (the feed now starts where the first step left).
TEST(OnlineUpdateLoop, ContinuesWithTheNextStepAfterARestart) {
  FakeVendor vendor;
  auto panel = panelFor(vendor);
  vendor.answer(kFeed, 200,
                feed({offer(vendor, level(33, 32, "0.23.0"), "update-33.zip"),
                      offer(vendor, level(34, 33, "0.24.0"), "update-34.zip")}));
  ASSERT_EQ(panel->loggedIn()->post("/api/updates/online-install", "").status, 202);
  // A precondition for the rest: without this mark the restarted process would have nothing to
  // continue.
  ASSERT_EQ(settingOf(*panel, "update_continue"), "1");

  // The feed now begins with 34 while update_tried is 33. A different first level means that the
  // last step was taken, so the loop goes on; the same level would mean a rollback, as in the next
  // case.
  vendor.answer(kFeed, 200, feed({offer(vendor, level(34, 0, "0.24.0", "full"), "update-34.zip")}));
  // Set before the restart, since a process gets its environment when it starts.
  panel->setServeEnv({kPassAtOnce});
  panel->stopServe();
  panel->startServe();
  const std::string started = "Online-Update auf 0.24.0 (Stand 34) gestartet";
  // Nobody is logged in for this start, so the entry is under "system" and not "admin".
  EXPECT_TRUE(waitFor([&] { return activityCount(*panel, started, "system") == 1; }, std::chrono::seconds(40)))
      << panel->serveLog();
  EXPECT_EQ(settingOf(*panel, "update_tried"), "34");
  // 34 was the last step in the feed, so the mark is cleared and a further restart does not go on.
  EXPECT_EQ(settingOf(*panel, "update_continue"), "");
  EXPECT_EQ(vendor.count("/download/update-34.zip"), 1u);
}

// The step handed over last is first in the feed again: it was rolled back.
TEST(OnlineUpdateLoop, ReportsARolledBackStepOnceAndStops) {
  FakeVendor vendor;
  auto panel = panelFor(vendor);
  vendor.answer(kFeed, 200,
                feed({offer(vendor, level(33, 32, "0.23.0"), "update-33.zip"),
                      offer(vendor, level(34, 33, "0.24.0"), "update-34.zip")}));
  panel->setServeEnv({kPassAtOnce});
  // The state as it stands after step 33 was handed over with another to follow. The feed still
  // begins with 33, the same level as update_tried.
  panel->editStore([](store::Data& d) {
    d.Settings["update_continue"] = "1";
    d.Settings["update_tried"] = "33";
  });
  const std::string report =
      "Online-Update auf Stand 33 ist fehlgeschlagen und wurde zurückgerollt – siehe Update-Protokoll";
  EXPECT_TRUE(waitFor([&] { return settingOf(*panel, "update_continue") == ""; }, std::chrono::seconds(40)))
      << panel->serveLog();
  // Read without a wait of its own: the report has to be in the log by the time the mark is
  // cleared.
  EXPECT_EQ(activityCount(*panel, report, "system"), 1);
  EXPECT_TRUE(waitFor([&] { return vendor.count(kFeed) >= 2; }, std::chrono::seconds(10)))
      << "the pass checks once more after giving up";
  // The step that failed is not fetched again, and neither is the one after it, so a bad package
  // cannot send the panel round in a loop.
  EXPECT_EQ(vendor.count("/download/"), 0u);
}

}  // namespace
