// The FTP and SFTP agent actions in test mode, and the checks of an
// account's folder on a real folder tree.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "base/files.h"
#include "base/text.h"
#include "hosting/hostagent/ftp/accounts.h"
#include "hosting/hostagent/ftp/ftps_server.h"
#include "hosting/hostagent/ftp/sftp_confinement.h"
#include "hosting/hostagent/init.h"
#include "support/agent_call.h"
#include "support/testenv.h"

namespace hostagent {
namespace {

// Folds both outcomes of a call into one string, so that a single comparison covers them: the
// error's text, or "ok: " and the answer. An action that succeeds without data gives just "ok: ".
std::string errorOf(const std::string& action, const std::string& params) {
  auto r = testenv::callAction(action, params);
  return r.err ? r.err.text() : "ok: " + r.value.text;
}

// Runs the actions in test mode, with the web, settings, log and run folders moved into a
// temporary folder of each test.
class FTPActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PANEL_DRYRUN", "1", 1);
    ::setenv("PANEL_WWW", dir.sub("www").c_str(), 1);
    ::setenv("PANEL_ETC", dir.sub("etc").c_str(), 1);
    ::setenv("PANEL_LOG", dir.sub("log").c_str(), 1);
    ::setenv("PANEL_RUN", dir.sub("run").c_str(), 1);
    agent::Init();
    hostagent::Init();
  }
  void TearDown() override {
    // The variables belong to the whole process. If they stayed, later tests such as those of
    // AccountFolder, which need the real checks, would run in test mode.
    for (const char* v : {"PANEL_DRYRUN", "PANEL_WWW", "PANEL_ETC", "PANEL_LOG", "PANEL_RUN"}) ::unsetenv(v);
  }
  std::string allowList() { return testenv::ReadText(dir.sub("etc/ftp-users")); }
  testenv::TempDir dir;
};

// Walks through the server's states in order: not installed, switching on refused, switching off
// allowed, setup as a background job, then installed and ready for a site. Each step relies on the
// one before.
TEST_F(FTPActions, SetupMakesTheServerCountAsInstalled) {
  EXPECT_EQ(errorOf("ftp.status", ""), R"(ok: {"installed":false,"active":false,"passive_min":40000,"passive_max":40100})");
  EXPECT_EQ(errorOf("ftp.domain", R"({"domain":"a.test","on":true})"), "bitte zuerst den FTP-Server einrichten");
  // Switching off needs no server, and the allow-list is written for real.
  EXPECT_EQ(errorOf("ftp.domain", R"({"domain":"a.test","on":false})"), R"(ok: {"ok":true})");
  // A list without users is written as a lone newline here, whereas setup leaves an empty file
  // below. The file is removed before setup, so that what is read afterwards comes from setup.
  EXPECT_EQ(allowList(), "\n");
  ::unlink(dir.sub("etc/ftp-users").c_str());

  // The call returns at once with a job's id; the work goes on in the background.
  auto started = testenv::callAction("ftp.setup", "");
  ASSERT_FALSE(started.err) << started.err.text();
  std::string id;
  base::json::Object o;
  ASSERT_FALSE(base::json::Unmarshal(started.value.text, o));
  // The member still holds raw JSON, quotes included, so it is decoded once more to get the plain
  // id.
  ASSERT_FALSE(base::json::Unmarshal(o.members().at("job").text, id));
  agent::Job job;
  // Asks up to 500 times with pauses of 10 ms, so about five seconds. If the job still runs then,
  // the loop just ends and the check for "done" fails instead of the test hanging.
  for (int i = 0; i < 500; ++i) {
    auto got = testenv::callAction("job.get", R"({"id":")" + id + R"("})");
    ASSERT_FALSE(got.err) << got.err.text();
    ASSERT_FALSE(base::json::Unmarshal(got.value.text, job));
    if (job.Status != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(job.Status, "done") << job.Error;
  EXPECT_NE(job.Log.find("FTP-Server läuft (nur mit TLS)."), std::string::npos) << job.Log;
  EXPECT_EQ(allowList(), "");
  EXPECT_EQ(errorOf("ftp.status", ""), R"(ok: {"installed":true,"active":true,"passive_min":40000,"passive_max":40100})");

  EXPECT_EQ(errorOf("ftp.domain", R"({"domain":"a.test","on":true})"), R"(ok: {"ok":true})");
  // The site's user is named after the domain, with the dot turned into an underscore: a.test
  // gives w_a_test.
  EXPECT_EQ(allowList(), "w_a_test\n");
  EXPECT_EQ(errorOf("ftp.domain", R"({"domain":"-x","on":true})"), "ungültige Domain");
  // A value of the wrong JSON type is refused as bad parameters, before any check of the domain's
  // name.
  EXPECT_EQ(errorOf("ftp.domain", R"({"domain":3})"), "ungültige Parameter");
}

// Each row has one fault, and the checks also hold in test mode. A name of "f_" and 24 letters is
// too long. Folders fail for "..", even inside a part as in a..b, for nine levels, for a part of
// 65 characters and for a leading dash. "kurz" has 4 characters where 10 are needed. The last row
// passes, with slashes at both ends of its folder.
TEST_F(FTPActions, AccountsCheckNameFolderAndPassword) {
  const std::string badName = "ungültiger Name – Kleinbuchstaben, Ziffern und _ (mind. 3 Zeichen)";
  const std::string badFolder = "ungültiger Ordner – z. B. /var/www/a.test/stammdaten";
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      {R"({"domain":"a.test","name":"f_)" + std::string(24, 'k') + R"(","sftp":true})", badName},
      {R"({"domain":"a..test","name":"f_kunde","sftp":true})", badName},
      {R"({"domain":"a.test","name":"f_kunde","folder":"../x","sftp":true})", badFolder},
      {R"({"domain":"a.test","name":"f_kunde","folder":"a..b/c","sftp":true})", badFolder},
      {R"({"domain":"a.test","name":"f_kunde","folder":"1/2/3/4/5/6/7/8/9","sftp":true})", badFolder},
      {R"({"domain":"a.test","name":"f_kunde","folder":")" + std::string(65, 'x') + R"(","sftp":true})", badFolder},
      {R"({"domain":"a.test","name":"f_kunde","folder":"-x","sftp":true})", badFolder},
      {R"({"domain":"a.test","name":"f_kunde","password":"kurz","sftp":true})", "Passwort muss 10–128 Zeichen haben"},
      {R"({"domain":"a.test","name":"f_kunde","ftp":true})", "bitte zuerst den FTP-Server einrichten"},
      {R"({"domain":"a.test","name":"f_kunde","folder":"/public/shop/","password":"lang-genug-1","sftp":true})",
       R"(ok: {"ok":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf("ftp.account", c.request), c.want) << c.request;
  // A name without the leading "f_" is refused, so this action cannot be pointed at some other
  // system user.
  EXPECT_EQ(errorOf("ftp.account.delete", R"({"name":"kunde"})"), "ungültiger Name");
  EXPECT_EQ(errorOf("ftp.account.delete", R"({"name":"f_kunde"})"), R"(ok: {"ok":true})");
}

// One list serves the accounts and the sites' own users, so a change to one entry must leave the
// others in it.
TEST_F(FTPActions, AccountsAndTheSiteUserShareTheAllowList) {
  ASSERT_FALSE(base::MkdirAll(dir.sub("etc"), 0755));
  // An empty list in place is all it takes here for FTP to be accepted, without running setup
  // first.
  testenv::WriteText(dir.sub("etc/ftp-users"), "");
  ASSERT_EQ(errorOf("ftp.account", R"({"domain":"a.test","name":"f_two","ftp":true})"), R"(ok: {"ok":true})");
  ASSERT_EQ(errorOf("ftp.account", R"({"domain":"a.test","name":"f_one","sftp":true,"ftp":true})"), R"(ok: {"ok":true})");
  ASSERT_EQ(errorOf("ftp.domain", R"({"domain":"a.test","on":true})"), R"(ok: {"ok":true})");
  // Added as f_two, f_one, w_a_test but stored in sorted order, one name to a line.
  EXPECT_EQ(allowList(), "f_one\nf_two\nw_a_test\n");
  // SFTP only takes the account off the FTPS list.
  ASSERT_EQ(errorOf("ftp.account", R"({"domain":"a.test","name":"f_two","sftp":true})"), R"(ok: {"ok":true})");
  // After f_two lost FTP above and f_one is deleted here, the site's user is left, although both
  // accounts belonged to its domain.
  ASSERT_EQ(errorOf("ftp.account.delete", R"({"name":"f_one"})"), R"(ok: {"ok":true})");
  EXPECT_EQ(allowList(), "w_a_test\n");
}

// Test mode answers with fixed samples, but the checks of the request still run, so the refusals
// here are real ones.
TEST_F(FTPActions, SFTPChecksAndSessionsInTestMode) {
  EXPECT_EQ(errorOf("sftp.info", ""), R"(ok: {"port":22})");
  // The password has 12 characters and so fits the length rule; the colon is the reason for the
  // refusal.
  EXPECT_EQ(errorOf("sftp.set", R"({"domain":"a.test","enabled":true,"password":"a:bcdefghijk"})"),
            "Passwort darf keinen Doppelpunkt enthalten");
  EXPECT_EQ(errorOf("sftp.set", R"({"domain":"A_B","enabled":true})"), "ungültiger Domainname");
  EXPECT_EQ(errorOf("sftp.set", R"({"domain":"a.test","enabled":true,"password":"lang-genug-1"})"),
            R"(ok: {"port":22,"user":"w_a_test"})");
  // Switching off returns no data at all, not even the "ok" object that other actions give.
  EXPECT_EQ(errorOf("sftp.set", R"({"domain":"a.test","enabled":false})"), "ok: ");  // no data

  // Names that do not fit are dropped rather than reported: a bad domain, an account without "f_"
  // and even parameters that are no object give an empty list, so the caller sees no sessions and
  // no error.
  EXPECT_EQ(errorOf("sftp.sessions", R"({"domains":["../x"],"accounts":{"kunde":"a.test"}})"), "ok: []");
  EXPECT_EQ(errorOf("sftp.sessions", "[1]"), "ok: []");
  EXPECT_EQ(errorOf("sftp.sessions", R"({"accounts":{"f_kunde":"a.test"}})"),
            R"(ok: [{"pid":4242,"proto":"SFTP","user":"f_kunde","domain":"a.test","ip":"203.0.113.24","seconds":754}])");
  // Process 1 is refused although the domain is fine, and then a bad domain although the number is
  // fine, so both have to pass before a session is ended.
  EXPECT_EQ(errorOf("sftp.kick", R"({"pid":1,"domain":"a.test"})"), "ungültige Sitzung");
  EXPECT_EQ(errorOf("sftp.kick", R"({"pid":99,"domain":"-"})"), "ungültige Sitzung");
  EXPECT_EQ(errorOf("sftp.kick", R"({"pid":99,"domain":"a.test"})"), R"(ok: {"ok":true})");
}

// Checks chosen lines by position, so adding or moving a line in either text means adapting the
// numbers here.
TEST(FTPFiles, ServerAndDropInTexts) {
  const std::string conf = vsftpdConfig("/e/tls/cert.pem", "/e/tls/key.pem");
  const std::vector<std::string> lines = base::Split(conf, "\n");
  // Split returns one more, empty piece after the last newline, so 37 lines give 38 pieces, and
  // the last real line has index 36.
  ASSERT_EQ(lines.size(), 38u);  // 37 lines, each ended
  EXPECT_EQ(lines[0], "# verwaltet von kovra – FTP nur mit TLS (FTPS)");
  EXPECT_EQ(lines[11], "pam_service_name=kovra-ftp");
  EXPECT_EQ(lines[16], "setproctitle_enable=YES");
  EXPECT_EQ(lines[24], "force_local_data_ssl=YES");
  EXPECT_EQ(lines[30], "rsa_cert_file=/e/tls/cert.pem");
  EXPECT_EQ(lines[31], "rsa_private_key_file=/e/tls/key.pem");
  // The same range is opened in the firewall and reported by ftp.status. If one of them moved
  // alone, data connections would be blocked or announced wrongly.
  EXPECT_EQ(lines[33], "pasv_min_port=40000");
  EXPECT_EQ(lines[36], "idle_session_timeout=900");
  const std::vector<std::string> drop = base::Split(sftpDropIn(), "\n");
  // Thirteen lines and the empty piece after the last newline.
  ASSERT_EQ(drop.size(), 14u);
  EXPECT_EQ(drop[1], "Match Group kovra-sftp");
  EXPECT_EQ(drop[2], "    ChrootDirectory %h");
  EXPECT_EQ(drop[3], "    ForceCommand internal-sftp -u 0027");
  // Ends the group's block, so that settings sshd reads after this text apply to all users again
  // and not just to the group.
  EXPECT_EQ(drop[12], "Match all");
}

// The folder of an account on a real tree (outside test mode; nothing is
// created, so no site user is needed).
class AccountFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PANEL_WWW", dir.sub("www").c_str(), 1);
    site = dir.sub("www/a.test");
    // Parents come before their children. "elsewhere" lies beside "www", so a link to it leaves
    // the site.
    for (const char* d : {"www", "www/a.test", "www/a.test/public", "www/a.test/public/mein ordner", "elsewhere", "elsewhere/neu"}) {
      ASSERT_FALSE(base::MkdirAll(dir.sub(d), 0755));
    }
    testenv::WriteText(site + "/datei.txt", "x");
    ASSERT_EQ(::symlink(dir.sub("elsewhere").c_str(), (site + "/raus").c_str()), 0);
    // The target is relative and is read from the link's own folder, so this one stays inside the
    // site.
    ASSERT_EQ(::symlink("public", (site + "/rein").c_str()), 0);
  }
  void TearDown() override { ::unsetenv("PANEL_WWW"); }
  testenv::TempDir dir;
  std::string site;
};

// Unlike a plain check of the text, this follows links and judges where they end: "rein" is
// accepted and returned as public, the real folder, while "raus" is refused.
TEST_F(AccountFolder, ResolvedInsideTheSiteOrRefused) {
  auto whole = folderPath("a.test", "/");
  ASSERT_FALSE(whole.err) << whole.err.text();
  // A lone slash means the whole site, not the server's root.
  EXPECT_EQ(whole.value.Path, site);
  auto spaced = folderPath("a.test", "/public/mein ordner/");
  ASSERT_FALSE(spaced.err) << spaced.err.text();
  EXPECT_EQ(spaced.value.Path, site + "/public/mein ordner");
  // The folder comes back opened as well as named, so a caller can keep working with this very
  // folder even if its name is swapped later.
  EXPECT_GE(spaced.value.Handle.fd(), 0);
  auto linked = folderPath("a.test", "rein");
  ASSERT_FALSE(linked.err) << linked.err.text();
  EXPECT_EQ(linked.value.Path, site + "/public");

  EXPECT_EQ(folderPath("a.test", "raus").err.text(), "der Ordner muss innerhalb der Domain liegen");
  // This folder does exist behind the link, so the refusal is about where it lies and not about a
  // missing folder.
  EXPECT_EQ(folderPath("a.test", "raus/neu").err.text(), "der Ordner muss innerhalb der Domain liegen");
  EXPECT_EQ(folderPath("a.test", "datei.txt").err.text(), "datei.txt ist kein Ordner");
  // Missing folders are made as the site's user, who does not exist here.
  EXPECT_EQ(folderPath("a.test", "neu").err.text(), "Systembenutzer der Domain fehlt");
  // The failed attempt must leave nothing behind: when the site's user is missing, the folder is
  // not made under another user instead.
  EXPECT_FALSE(base::FileExists(site + "/neu"));
}

}  // namespace
}  // namespace hostagent
