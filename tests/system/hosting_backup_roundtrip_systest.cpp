// Backups through the panel's HTTP interface with the real agent as root on
// a real site: a backup, a file deleted and changed, the restore; the
// restored files belong to the site's user again and the previous state is
// kept for root alone.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "base/json.h"
#include "base/process.h"
#include "support/machine.h"
#include "support/panel_process.h"
#include "support/stack.h"

namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using systest::WebServers;

const char* const kRoundTripSite = "kovra-backup.test";
const char* const kRoundTripUser = "w_kovra_backup_test";
const char* const kBackupRoot = "/var/backups/kovra";

class BackupRoundTrip : public systest::PanelTest<BackupRoundTrip> {
 protected:
  static void SetUpTestSuite() {
    stack = systest::Stack::Open({.asRoot = "backs up and restores a real site", .tools = {"useradd", "chown"}},
                                 systest::kWeb, {kRoundTripUser}, [](systest::Stack& s) {
                                   s.snap().keepTree(kBackupRoot);
                                   s.startPanel();
                                   return s.addSite(kRoundTripSite);
                                 });
  }

  static std::string at(const std::string& rel) { return stack->www() + "/" + kRoundTripSite + "/" + rel; }

  // The site's archives as the backup page lists them, the newest first.
  std::vector<std::string> backups(const std::string& api) {
    struct View {
      struct Item {
        std::string file;
        static constexpr auto jsonFields() { return std::tuple{json::field("file", &Item::file)}; }
      };
      std::vector<Item> backups;
      static constexpr auto jsonFields() { return std::tuple{json::field("backups", &View::backups)}; }
    } v;
    const auto r = c->get(api);
    EXPECT_FALSE(json::Unmarshal(r.body, v)) << r.body;
    std::vector<std::string> out;
    for (const auto& item : v.backups) out.push_back(item.file);
    return out;
  }

  std::string jobEnd(const testenv::HttpReply& started, std::string* log) {
    struct Started {
      std::string job;
      static constexpr auto jsonFields() { return std::tuple{json::field("job", &Started::job)}; }
    } s;
    if (json::Unmarshal(started.body, s) || s.job.empty()) return "keine Job-Nummer: " + started.body;
    agent::Job job;
    for (int i = 0; i < 1200; ++i) {
      auto r = c->get("/api/jobs/" + s.job);
      if (!json::Unmarshal(r.body, job) && job.Status != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *log = job.Log + job.Error;
    return job.Status;
  }
};

TEST_F(BackupRoundTrip, BackupDeleteAFileRestore) {
  const std::string api = std::string("/api/domains/") + kRoundTripSite + "/backups";
  testenv::WriteText(at("public/seite.html"), "<p>Original</p>\n");
  testenv::WriteText(at("public/bleibt.txt"), "vorher\n");
  systest::RunTool("chown", {"-R", std::string(kRoundTripUser) + ":www-data", at("public")});

  std::string log;
  ASSERT_EQ(jobEnd(c->post(api, R"({"files":true,"dbs":false})"), &log), "done") << log;
  const std::vector<std::string> files = backups(api);
  ASSERT_EQ(files.size(), 1u);
  const std::string file = files[0];
  const std::string archive = std::string(kBackupRoot) + "/" + kRoundTripSite + "/" + file;
  auto archiveOwner = systest::OwnerOf(archive);
  ASSERT_TRUE(archiveOwner) << archive;
  EXPECT_EQ(archiveOwner->user, "root");
  EXPECT_EQ(archiveOwner->mode, 0600u);
  auto rootOwner = systest::OwnerOf(kBackupRoot);
  ASSERT_TRUE(rootOwner);
  EXPECT_EQ(rootOwner->mode, 0700u);

  ASSERT_EQ(::unlink(at("public/seite.html").c_str()), 0);
  testenv::WriteText(at("public/bleibt.txt"), "nachher\n");
  testenv::WriteText(at("public/neu.txt"), "nach der Sicherung\n");

  ASSERT_EQ(jobEnd(c->post(api + "/restore", R"({"file":")" + file + R"(","files":true,"dbs":false})"), &log), "done")
      << log;
  EXPECT_EQ(testenv::ReadText(at("public/seite.html")), "<p>Original</p>\n");
  EXPECT_EQ(testenv::ReadText(at("public/bleibt.txt")), "vorher\n");
  EXPECT_FALSE(fs::exists(at("public/neu.txt"))) << "the whole entry takes the archive's state";
  auto pub = systest::OwnerOf(at("public"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->user, kRoundTripUser);
  EXPECT_EQ(pub->group, "www-data");
  EXPECT_EQ(pub->mode, 02750u);
  auto page = systest::OwnerOf(at("public/seite.html"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->user, kRoundTripUser);
  EXPECT_EQ(page->group, "www-data");

  // The previous state lies beside it, for root alone.
  std::string previous;
  for (const auto& e : fs::directory_iterator(at("")))
    if (e.path().filename().string().starts_with("vor-wiederherstellung-")) previous = e.path();
  ASSERT_FALSE(previous.empty()) << log;
  auto prev = systest::OwnerOf(previous);
  ASSERT_TRUE(prev) << previous;
  EXPECT_EQ(prev->user, "root");
  EXPECT_EQ(prev->mode, 0700u);
  EXPECT_EQ(testenv::ReadText(previous + "/public/neu.txt"), "nach der Sicherung\n");
  auto aside = systest::OwnerOf(previous + "/public/neu.txt");
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->user, "root");
  EXPECT_NE(log.find(" Dateien wiederhergestellt. Der vorherige Stand liegt in vor-wiederherstellung-"), std::string::npos)
      << log;

  // The archive downloads through the spool as the panel's user can read it.
  auto down = c->get(api + "/" + file + "/download");
  EXPECT_EQ(down.status, 200) << down.body.substr(0, 200);
  EXPECT_EQ(static_cast<off_t>(down.body.size()), fs::file_size(archive));
  fs::remove_all(previous);
}

// Links that lead out of the site (into the system's shared scripts, say)
// come back with their targets, as the site user's own: the web server
// serves through a link only where its owner owns the target, so one into
// the system never passes. One at the site's top level, where only root
// makes entries, is left out of the backup and the log says so.
TEST_F(BackupRoundTrip, LinksOutOfTheSiteComeBackAsTheSiteUsersOwn) {
  const std::string api = std::string("/api/domains/") + kRoundTripSite + "/backups";
  const std::vector<std::pair<std::string, std::string>> links = {{"public/passwd", "/etc/passwd"},
                                                                  {"public/js", "/usr/share/javascript"}};
  const std::string topLink = "weit-weg";
  // Whatever the outcome, the links and the previous states go, so that no
  // other case meets them (the first one looks for its previous state by
  // name).
  struct Tidy {
    const std::vector<std::pair<std::string, std::string>>& links;
    ~Tidy() {
      for (const auto& [path, target] : links) ::unlink(at(path).c_str());
      ::unlink(at("weit-weg").c_str());
      std::vector<fs::path> previous;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(at(""), ec)) {
        if (e.path().filename().string().starts_with("vor-wiederherstellung-")) previous.push_back(e.path());
      }
      for (const auto& p : previous) fs::remove_all(p, ec);
    }
  } tidy{links};
  const auto uid = systest::UserID(kRoundTripUser);
  ASSERT_TRUE(uid);
  for (const auto& [path, target] : links) {
    ::unlink(at(path).c_str());
    ASSERT_EQ(::symlink(target.c_str(), at(path).c_str()), 0) << path;
    ASSERT_EQ(::lchown(at(path).c_str(), *uid, static_cast<gid_t>(-1)), 0) << path;
  }
  ::unlink(at(topLink).c_str());
  ASSERT_EQ(::symlink("../../../etc", at(topLink).c_str()), 0);
  std::string log;
  ASSERT_EQ(jobEnd(c->post(api, R"({"files":true,"dbs":false})"), &log), "done") << log;
  EXPECT_NE(log.find("Hinweis: weit-weg ist eine Verknüpfung – nicht gesichert."), std::string::npos) << log;
  const std::vector<std::string> files = backups(api);
  ASSERT_FALSE(files.empty());
  for (const auto& [path, target] : links) ASSERT_EQ(::unlink(at(path).c_str()), 0) << path;
  ASSERT_EQ(::unlink(at(topLink).c_str()), 0);

  ASSERT_EQ(jobEnd(c->post(api + "/restore", R"({"file":")" + files[0] + R"(","files":true,"dbs":false})"),
                   &log),
            "done")
      << log;
  for (const auto& [path, target] : links) {
    auto o = systest::OwnerOf(at(path));
    ASSERT_TRUE(o && o->link) << path << "\n" << log;
    EXPECT_EQ(fs::read_symlink(at(path)).string(), target) << path;
    EXPECT_EQ(o->user + ":" + o->group, std::string(kRoundTripUser) + ":www-data") << path;
  }
  struct stat st;
  EXPECT_NE(::lstat(at(topLink).c_str(), &st), 0) << "the top-level link came back";
  const auto served = systest::HttpGet(kRoundTripSite, "/passwd");
  EXPECT_NE(served.status, 200) << served.body.substr(0, 200);
  EXPECT_EQ(served.body.find("root:x:0:0"), std::string::npos);
}

}  // namespace
