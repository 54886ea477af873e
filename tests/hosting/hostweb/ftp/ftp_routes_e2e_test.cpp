// The FTPS and account routes through the real web server and agent in
// test mode: what they refuse before the agent is asked, what the agent
// refuses, and what the store keeps afterwards.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "base/json.h"
#include "support/panel_for_cases.h"

namespace {

using testenv::ErrorOf;
using testenv::PanelProcess;

// Sends FTP and account requests over HTTP to a running panel and checks each result in up to
// three places: the reply, the stored data and the agent's list of FTP users. Each case takes a
// panel from a static group, logs in and creates two sites before its body runs. The helpers read
// the store text anew on every call, so a check sees what was saved and not what a reply claimed.
// Cases that need the FTP server start its setup as a job and poll until that job ends.
struct AccountReply {
  std::string User;
  std::optional<std::string> Password;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("user", &AccountReply::User),
                      base::json::field("password", &AccountReply::Password)};
  }
};

class FTPRoutesE2E : public ::testing::Test {
 protected:
  // The panel group is static and shared by the cases, so it is stopped once, after the last of
  // them.
  static void TearDownTestSuite() { panels_.stop(); }
  void SetUp() override {
    c = p.loggedIn();
    for (const char* name : {"web.test", "other.test"}) {
      // The raw string stops after the opening quote of the domain value; the name and the closing
      // characters are appended, which gives {"php":"8.2","domain":"web.test"}.
      auto made = c->post("/api/domains", std::string(R"({"php":"8.2","domain":")") + name + "\"}");
      // A fatal failure here makes gtest skip the test body, so no case runs without its sites.
      ASSERT_EQ(made.status, 201) << made.body;
    }
  }

  store::Data stored() {
    store::Data d;
    // Unmarshal's result tests true on an error, hence EXPECT_FALSE for success.
    EXPECT_FALSE(base::json::Unmarshal(p.storeText(), d));
    return d;
  }
  store::Domain site(const std::string& name = "web.test") {
    // The loop runs over a member of a returned temporary; binding to the member keeps the whole
    // temporary alive until the loop ends.
    for (const auto& s : stored().Domains)
      if (s.Name == name) return s;
    // A site that is not found fails the test, but an empty record is returned so that the caller
    // can go on.
    ADD_FAILURE() << name << " not stored";
    return {};
  }
  std::string lastActivity() {
    auto d = stored();
    // New entries are put at the front, so the front is the latest one.
    return d.Activity.empty() ? "" : d.Activity.front().Text;
  }
  AccountReply save(const std::string& body, int want = 200) {
    auto r = c->post("/api/domains/web.test/accounts", body);
    EXPECT_EQ(r.status, want) << body << " → " << r.body;
    AccountReply a;
    EXPECT_FALSE(base::json::Unmarshal(r.body, a)) << r.body;
    return a;
  }
  // Returns void because the ASSERT macros need it. A fatal failure leaves only this helper; the
  // calling test continues.
  void setUpServer() {
    auto started = c->post("/api/ftp/setup", "");
    ASSERT_EQ(started.status, 202) << started.body;
    EXPECT_EQ(lastActivity(), "FTP-Server wird eingerichtet");
    struct JobID {
      std::string Job;
      static constexpr auto jsonFields() { return std::tuple{base::json::field("job", &JobID::Job)}; }
    } id;
    ASSERT_FALSE(base::json::Unmarshal(started.body, id)) << started.body;
    agent::Job job;
    // At most 200 polls 50 ms apart, about ten seconds. Any status but "running" ends the loop, so
    // the check after it catches a failed job as well as one that never finished.
    for (int i = 0; i < 200; ++i) {
      ASSERT_FALSE(base::json::Unmarshal(c->get("/api/jobs/" + id.Job).body, job));
      if (job.Status != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(job.Status, "done") << job.Error;
  }

  static testenv::PanelForCases panels_;
  // Bound while the fixture object is built, and so before SetUp uses it. gtest builds a new
  // object per case, so each case calls next() once.
  PanelProcess& p = panels_.next();
  std::unique_ptr<testenv::HttpClient> c;
};
testenv::PanelForCases FTPRoutesE2E::panels_;

TEST_F(FTPRoutesE2E, ServerSetupAndTheFTPSSwitchOfASite) {
  EXPECT_EQ(p.client()->get("/api/ftp").status, 401);
  auto before = c->get("/api/ftp");
  EXPECT_EQ(before.body, R"({"installed":false,"active":false,"passive_min":40000,"passive_max":40100})" "\n");

  EXPECT_EQ(c->post("/api/domains/weg.test/ftp", R"({"on":true})").status, 404);
  // The text "ja" stands where a boolean is expected and is refused as a bad request.
  EXPECT_EQ(c->post("/api/domains/web.test/ftp", R"({"on":"ja"})").status, 400);
  auto noAccess = c->post("/api/domains/web.test/ftp", R"({"on":true})");
  EXPECT_EQ(noAccess.status, 400);
  EXPECT_EQ(ErrorOf(noAccess), "zuerst den Zugang aktivieren – FTPS nutzt dasselbe Passwort");
  // The refusals come in a fixed order: access first, then the server. SFTP has to be on before
  // the second one can be reached.
  ASSERT_EQ(c->post("/api/domains/web.test/sftp", R"({"enabled":true})").status, 200);
  auto noServer = c->post("/api/domains/web.test/ftp", R"({"on":true})");
  EXPECT_EQ(ErrorOf(noServer), "bitte zuerst den FTP-Server einrichten");
  EXPECT_FALSE(site().FTP);

  setUpServer();
  EXPECT_EQ(c->get("/api/ftp").body,
            R"({"installed":true,"active":true,"passive_min":40000,"passive_max":40100})" "\n");
  auto on = c->post("/api/domains/web.test/ftp", R"({"on":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(site().FTP);
  EXPECT_EQ(lastActivity(), "FTPS für web.test eingeschaltet");
  // One user name per line. With nobody left the file holds a single newline, as checked further
  // down.
  EXPECT_EQ(testenv::ReadText(p.dir().sub("etc/ftp-users")), "w_web_test\n");
  // Switching SFTP off takes FTPS along.
  ASSERT_EQ(c->post("/api/domains/web.test/sftp", R"({"enabled":false})").status, 200);
  EXPECT_FALSE(site().FTP);
  EXPECT_EQ(testenv::ReadText(p.dir().sub("etc/ftp-users")), "\n");
  // Off always reaches the agent, also without SFTP.
  ASSERT_EQ(c->post("/api/domains/web.test/ftp", R"({"on":false})").status, 200);
  EXPECT_EQ(lastActivity(), "FTPS für web.test ausgeschaltet");
}

TEST_F(FTPRoutesE2E, AccountsAreSavedOnlyAfterTheAgentAgreed) {
  // (In test mode the first write of the allow-list makes the server count as installed.)
  auto noServer = c->post("/api/domains/web.test/accounts", R"({"name":"f_neu","ftp":true,"new":true})");
  EXPECT_EQ(ErrorOf(noServer), "bitte zuerst den FTP-Server einrichten");
  EXPECT_TRUE(site().Accounts.empty());
  auto made = save(R"({"name":"  F_Kunde ","folder":"/var/www/web.test/public/","sftp":true,"new":true})");
  // The name was sent as "  F_Kunde " and comes back trimmed and in lower case.
  EXPECT_EQ(made.User, "f_kunde");
  ASSERT_TRUE(made.Password);
  EXPECT_EQ(made.Password->size(), 20u);
  ASSERT_EQ(site().Accounts.size(), 1u);
  // Has to be a copy: site() returns a temporary, and a reference into its list would dangle after
  // this line. The creation time is compared again after the change.
  const store::FTPAccount first = site().Accounts[0];
  EXPECT_EQ(first.Name, "f_kunde");
  // Folders are stored relative to the site: "/var/www/web.test/public/" becomes "public", without
  // slashes at either end.
  EXPECT_EQ(first.Folder, "public");
  EXPECT_TRUE(first.SFTP);
  EXPECT_FALSE(first.FTP);
  EXPECT_EQ(lastActivity(), "Zugang angelegt: f_kunde → /public");
  EXPECT_EQ(p.storeText().find(*made.Password), std::string::npos) << "a password was stored";

  // One row per refusal. "kunde" collides with f_kunde, so the prefix is added before the lookup,
  // and a name taken on one site is taken on the others too, with or without "new".
  struct Refusal {
    std::string domain, body;
    int status;
    std::string error;
  } refusals[] = {
      {"web.test", R"({"name":"kunde","sftp":true,"new":true})", 400, "den Zugang f_kunde gibt es schon"},
      {"other.test", R"({"name":"f_kunde","sftp":true,"new":true})", 400, "den Zugang f_kunde gibt es schon"},
      {"other.test", R"({"name":"f_kunde","sftp":true})", 400, "den Zugang f_kunde gibt es schon"},
      {"web.test", R"({"name":"f_neu","sftp":true})", 404, "Zugang nicht gefunden"},
      {"web.test", R"({"name":"f_neu","new":true})", 400, "bitte SFTP und/oder FTPS wählen"},
      {"web.test", R"({"name":")" + std::string(24, 'a') + R"(","sftp":true,"new":true})", 400,
       "ungültiger Name – Kleinbuchstaben, Ziffern und _ (mind. 3 Zeichen)"},
      {"web.test", R"({"name":"f_neu","folder":"../etc","sftp":true,"new":true})", 400,
       "ungültiger Ordner – z. B. /var/www/web.test/stammdaten"},
      {"weg.test", R"({"name":"f_neu","sftp":true,"new":true})", 404, "Domain nicht gefunden"},
      {"web.test", "kein json", 400, "ungültige Anfrage"},
  };
  for (const auto& r : refusals) {
    auto got = c->post("/api/domains/" + r.domain + "/accounts", r.body);
    EXPECT_EQ(got.status, r.status) << r.body << " → " << got.body;
    EXPECT_EQ(ErrorOf(got), r.error) << r.body;
  }
  // The refused requests must have left both sites as they were.
  EXPECT_EQ(site().Accounts.size(), 1u);
  EXPECT_TRUE(site("other.test").Accounts.empty());

  // A change keeps the password (none in the reply) and the creation time.
  auto changed = save(R"({"name":"f_kunde","folder":"/var/www/web.test","sftp":true,"ftp":false})");
  EXPECT_EQ(changed.User, "f_kunde");
  EXPECT_FALSE(changed.Password);
  ASSERT_EQ(site().Accounts.size(), 1u);
  // An empty folder means the site's root, which the activity text shows as "/".
  EXPECT_EQ(site().Accounts[0].Folder, "");
  // Compared in their JSON form, which is how the store keeps them.
  EXPECT_EQ(base::json::Marshal(site().Accounts[0].Created), base::json::Marshal(first.Created));
  EXPECT_EQ(lastActivity(), "Zugang geändert: f_kunde → /");
  // The request also carries a "created" value that is no date; it is still answered with 200, and
  // the reset brings a new password.
  auto reset = save(R"({"name":"f_kunde","folder":"","sftp":true,"reset":true,"created":"egal"})");
  ASSERT_TRUE(reset.Password);
  EXPECT_NE(*reset.Password, *made.Password);

  EXPECT_EQ(c->request("DELETE", "/api/domains/web.test/accounts/f_nix", "", {}).status, 404);
  // An account can be deleted only through its own site. The deletion below succeeds, so this
  // attempt left it in place.
  EXPECT_EQ(c->request("DELETE", "/api/domains/other.test/accounts/f_kunde", "", {}).status, 404);
  auto gone = c->request("DELETE", "/api/domains/web.test/accounts/f_kunde", "", {});
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_TRUE(site().Accounts.empty());
  EXPECT_EQ(lastActivity(), "Zugang gelöscht: f_kunde");
}

TEST_F(FTPRoutesE2E, ASiteWithAccountsIsDeletedWithThem) {
  save(R"({"name":"f_eins","sftp":true,"new":true})");
  save(R"({"name":"f_zwei","folder":"logs","sftp":true,"new":true})");
  auto sessions = c->get("/api/sftp/sessions");
  EXPECT_NE(sessions.body.find(R"("domain":"web.test")"), std::string::npos) << sessions.body;
  auto gone = c->request("DELETE", "/api/domains/web.test", "", {});
  ASSERT_EQ(gone.status, 200) << gone.body;
  // Passes only if none of the remaining sites is web.test; deleting it was not held up by its two
  // accounts.
  for (const auto& s : stored().Domains) EXPECT_NE(s.Name, "web.test");
}

}  // namespace
