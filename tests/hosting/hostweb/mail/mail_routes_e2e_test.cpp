// The mail routes through the real web server and agent in test mode: the
// guard on every route, and each route's road to the agent and the store,
// with no mail server and with one (PANEL_TEST_MAIL=1).
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "base/json.h"
#include "hosting/hostweb/mail/mail_state.h"
#include "support/panel_for_cases.h"

namespace {

using testenv::ErrorOf;
using testenv::PanelProcess;
namespace json = base::json;

// Sends requests to the mail routes of a running panel and compares replies, stored mail state,
// activity entries and the agent's log. Two panel groups serve one fixture: one whose agent
// reports no mail server and one that reports it installed; the derived fixture differs only in
// the group it passes on. Each case logs in and creates web.test first. Long tasks answer with a
// job id, and helpers poll until the job has ended or an activity entry has appeared.
struct Route {
  const char* method;
  const char* path;
};

const Route kRoutes[] = {
    {"GET", "/api/mail"},
    {"POST", "/api/mail/settings"},
    {"POST", "/api/mail/install"},
    {"POST", "/api/mail/cert"},
    {"POST", "/api/mail/webmail"},
    {"POST", "/api/mail/antivirus"},
    {"GET", "/api/mail/domains/web.test"},
    {"POST", "/api/mail/domains/web.test"},
    {"POST", "/api/mail/domains/web.test/boxes"},
    {"DELETE", "/api/mail/boxes/a@web.test"},
    {"POST", "/api/mail/domains/web.test/aliases"},
    {"DELETE", "/api/mail/aliases/a@web.test"},
    {"GET", "/api/mail/queue"},
    {"POST", "/api/mail/queue"},
    {"GET", "/api/mail/log"},
};

class MailE2E : public ::testing::Test {
 protected:
  // gtest builds fixtures without arguments, so the choice of group is made by delegating to the
  // constructor below.
  MailE2E() : MailE2E(withoutServer_) {}
  explicit MailE2E(testenv::PanelForCases& panels) : p(panels.next()) {}
  // The derived fixture inherits this, so it runs after each of the two suites and stops both
  // groups each time. A group may therefore be stopped before its own suite has used it.
  static void TearDownTestSuite() {
    withoutServer_.stop();
    withServer_.stop();
  }
  void SetUp() override {
    c = p.loggedIn();
    auto made = c->post("/api/domains", R"({"php":"8.2","domain":"web.test"})");
    ASSERT_EQ(made.status, 201) << made.body;
  }

  hostweb::MailState stored() {
    store::Data d;
    EXPECT_FALSE(json::Unmarshal(p.storeText(), d));
    // Looks the key up before using operator[], which would insert it. A store without mail
    // settings is decoded from an empty text.
    return hostweb::decodeMailState(d.Settings.count("mail") ? d.Settings["mail"] : "");
  }
  std::vector<std::string> activity() {
    store::Data d;
    EXPECT_FALSE(json::Unmarshal(p.storeText(), d));
    std::vector<std::string> out;
    for (const auto& a : d.Activity) out.push_back(a.Text);
    return out;
  }
  std::string lastActivity() {
    auto all = activity();
    // The newest entry comes first.
    return all.empty() ? "" : all.front();
  }
  testenv::HttpReply del(const std::string& path) { return c->request("DELETE", path, "", {}); }
  // The job's final state, followed as the browser does.
  agent::Job endOf(const testenv::HttpReply& started) {
    agent::Job job;
    // A plain EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(started.status, 202) << started.body;
    struct ID {
      std::string Job;
      static constexpr auto jsonFields() { return std::tuple{json::field("job", &ID::Job)}; }
    } id;
    EXPECT_FALSE(json::Unmarshal(started.body, id)) << started.body;
    // Up to 400 polls 50 ms apart, about 20 seconds. If time runs out the job is returned still
    // "running", so a caller that compares with "done" fails.
    for (int i = 0; i < 400; ++i) {
      EXPECT_FALSE(json::Unmarshal(c->get("/api/jobs/" + id.Job).body, job));
      if (job.Status != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return job;
  }
  // For entries that may be written later than the reply or the end of a job. Looks at the whole
  // list, not just the front, and gives up after about ten seconds.
  bool waitActivity(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& a : activity())
        if (a == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static testenv::PanelForCases withoutServer_, withServer_;
  // A reference without an initializer: the constructor has to bind it, and that decides which
  // group a case runs on.
  PanelProcess& p;
  std::unique_ptr<testenv::HttpClient> c;
};
testenv::PanelForCases MailE2E::withoutServer_;
testenv::PanelForCases MailE2E::withServer_({"PANEL_TEST_MAIL=1"});

class MailInstalledE2E : public MailE2E {
 protected:
  MailInstalledE2E() : MailE2E(withServer_) {}
};

TEST_F(MailE2E, EveryRouteIsGuarded) {
  // Taken as a baseline because creating the site in SetUp may already have left entries.
  const auto before = activity();
  auto anonymous = p.client();
  for (const auto& r : kRoutes) {
    EXPECT_EQ(anonymous->request(r.method, r.path, "{}", {}).status, 401) << r.method << " " << r.path;
  }
  // From here the session is valid but the panel's own header is not sent, so the refusal changes
  // from 401 to 403.
  c->panelHeader = false;
  for (const auto& r : kRoutes) {
    if (std::string(r.method) == "GET") continue;
    EXPECT_EQ(c->request(r.method, r.path, "{}", {}).status, 403) << r.method << " " << r.path;
  }
  EXPECT_EQ(activity(), before);
  // Searched with its quotes, so that only the settings key matches. Its absence shows that no
  // refused request wrote mail state.
  EXPECT_EQ(p.storeText().find("\"mail\""), std::string::npos);
}

TEST_F(MailE2E, WithoutAMailServerChangesAreCheckedAndStored) {
  auto overview = c->get("/api/mail");
  ASSERT_EQ(overview.status, 200);
  EXPECT_NE(overview.body.find(R"("status":{"installed":false)"), std::string::npos) << overview.body;
  EXPECT_NE(overview.body.find(R"("domains":[{"name":"web.test","on":false,"boxes":0,"aliases":0}])"), std::string::npos);
  // Nothing can be installed before a hostname is stored; the next request saves one.
  EXPECT_EQ(ErrorOf(c->post("/api/mail/install", "")), "bitte zuerst den Mail-Hostnamen speichern");

  ASSERT_EQ(c->post("/api/mail/settings", R"({"hostname":"Mail.Web.Test","email":"ich@web.test","spam_level":"low","greylist":true,"max_size_mb":25})").status, 200);
  // The catch-all address is accepted although its mailbox is only created by the next request.
  ASSERT_EQ(c->post("/api/mail/domains/web.test", R"({"on":true,"catch_all":"chef@web.test"})").status, 200);
  auto box = c->post("/api/mail/domains/web.test/boxes", R"({"local":"chef","password":"geheim-12345","new":true})");
  ASSERT_EQ(box.status, 200) << box.body;
  EXPECT_EQ(box.body, "{\"address\":\"chef@web.test\"}\n");
  ASSERT_EQ(c->post("/api/mail/domains/web.test/aliases", R"({"local":"info","targets":["chef@web.test"]})").status, 200);
  // The message names the full address, joined from the local part and the site's domain.
  EXPECT_EQ(ErrorOf(c->post("/api/mail/domains/web.test/boxes", R"({"local":"-x","password":"geheim-12345"})")),
            "ungültige Adresse -x@web.test");

  hostweb::MailState st = stored();
  // Sent as "Mail.Web.Test" and stored in lower case.
  EXPECT_EQ(st.Hostname, "mail.web.test");
  EXPECT_EQ(st.Domains, std::vector<std::string>{"web.test"});
  ASSERT_EQ(st.Boxes.size(), 1u);
  EXPECT_EQ(st.Aliases.size(), 1u);
  // postmap is one of the steps the agent logs when it applies a configuration, so its absence
  // shows that the changes were only stored.
  EXPECT_EQ(p.agent().logText().find("postmap"), std::string::npos) << "nothing applied without a server";

  auto page = c->get("/api/mail/domains/web.test");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(R"("catch_all":"chef@web.test")"), std::string::npos);
  // The value of the MX record: preference 10, then the host with the final dot of a full DNS
  // name.
  EXPECT_NE(page.body.find(R"("value":"10 mail.web.test.")"), std::string::npos);
  // Password hashes start with this scheme name, so finding it would mean that the page gives them
  // out.
  EXPECT_EQ(page.body.find("SSHA512"), std::string::npos);
  EXPECT_EQ(c->get("/api/mail/domains/weg.test").status, 404);

  // The installation gets the stored configuration; in test mode it runs
  // through and the agent then reports no server all the same.
  auto job = endOf(c->post("/api/mail/install", ""));
  EXPECT_EQ(job.Status, "done") << job.Error;
  // The hostname in the job's log shows that the stored settings reached the installation.
  EXPECT_NE(job.Log.find("mail.web.test"), std::string::npos) << job.Log;
  EXPECT_TRUE(waitActivity("E-Mail-Server wird installiert"));

  ASSERT_EQ(del("/api/mail/aliases/info@web.test").status, 200);
  ASSERT_EQ(del("/api/mail/boxes/chef@web.test?purge=1").status, 200);
  // The mailbox is already gone, so a second deletion finds nothing.
  EXPECT_EQ(del("/api/mail/boxes/chef@web.test").status, 404);
  EXPECT_TRUE(stored().Boxes.empty());
  EXPECT_TRUE(stored().Aliases.empty());
}

TEST_F(MailInstalledE2E, AnInstalledServerIsAppliedAndReadOut) {
  auto overview = c->get("/api/mail");
  EXPECT_NE(overview.body.find(R"("installed":true,"services":{"dovecot":"active","postfix":"active")"), std::string::npos)
      << overview.body;
  ASSERT_EQ(c->post("/api/mail/settings", R"({"hostname":"mail.web.test","email":"ich@web.test","spam_level":"high","greylist":false,"max_size_mb":30})").status, 200);
  ASSERT_EQ(c->post("/api/mail/domains/web.test", R"({"on":true})").status, 200);
  ASSERT_EQ(c->post("/api/mail/domains/web.test/boxes", R"({"local":"chef","password":"geheim-12345","new":true})").status, 200);
  // Applied by the agent, once per change: in test mode its steps are logged.
  const std::string log = p.agent().logText();
  // The panel takes megabytes, Postfix takes bytes: 30 × 1024 × 1024 = 31457280.
  EXPECT_NE(log.find("postconf -e message_size_limit=31457280"), std::string::npos) << log;
  size_t applies = 0;
  // Each search starts one character after the last hit, so every run of the command is counted
  // once.
  for (size_t at = log.find("postmap /etc/postfix/kovra/mailboxes"); at != std::string::npos;
       at = log.find("postmap /etc/postfix/kovra/mailboxes", at + 1)) {
    ++applies;
  }
  // One run each for the settings, the domain and the mailbox. Fewer would mean a change was not
  // applied, more that one was applied twice.
  EXPECT_EQ(applies, 3u);
  // The agent refuses what its own check refuses.
  auto refused = c->post("/api/mail/domains/web.test/aliases", R"({"local":"info","targets":["kein ziel"]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ErrorOf(refused), "ungültiges Ziel kein ziel");

  auto page = c->get("/api/mail/domains/web.test");
  ASSERT_EQ(page.status, 200);
  // The text is cut off right after "p=", as the key that follows is not known beforehand.
  EXPECT_NE(page.body.find(R"("name":"mail._domainkey.web.test","value":"v=DKIM1; k=rsa; p=)"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(R"("usage":0)"), std::string::npos);

  auto queue = c->get("/api/mail/queue");
  EXPECT_NE(queue.body.find(R"({"items":[{"id":"4Xyz12AbC")"), std::string::npos) << queue.body;
  ASSERT_EQ(c->post("/api/mail/queue", R"({"op":"flush"})").status, 200);
  // The entry ends in a space because the ID goes after the action and flush has none.
  EXPECT_EQ(lastActivity(), "Mail-Warteschlange: flush ");
  // The first request has a known action but a hyphen in the ID, the second a valid ID but an
  // unknown action, so each check is reached on its own.
  EXPECT_EQ(ErrorOf(c->post("/api/mail/queue", R"({"op":"delete","id":"4Xyz-12"})")), "ungültige ID");
  EXPECT_EQ(ErrorOf(c->post("/api/mail/queue", R"({"op":"hold","id":"4Xyz12AbC"})")), "unbekannte Aktion");
  EXPECT_NE(c->get("/api/mail/log").body.find("Relay access denied"), std::string::npos);

  // Each job is followed to its end before the next starts, so the newest entry belongs to the job
  // just run.
  EXPECT_EQ(endOf(c->post("/api/mail/cert", "")).Status, "done");
  EXPECT_EQ(lastActivity(), "Zertifikat für mail.web.test angefordert");
  EXPECT_EQ(endOf(c->post("/api/mail/webmail", "")).Status, "done");
  EXPECT_EQ(lastActivity(), "Webmail wird installiert");
  EXPECT_EQ(endOf(c->post("/api/mail/antivirus", R"({"on":true})")).Status, "done");
  // Waited for, as the entry may come after the end of the job. The stored switch is read only
  // after that.
  ASSERT_TRUE(waitActivity("Virenscanner eingeschaltet"));
  EXPECT_TRUE(stored().Antivirus);
  // Switching the scanner on must not lose the mailbox stored earlier.
  EXPECT_EQ(stored().Boxes.size(), 1u);
  ASSERT_EQ(del("/api/mail/boxes/chef@web.test?purge=1").status, 200);
  EXPECT_EQ(lastActivity(), "Postfach gelöscht: chef@web.test");
}

}  // namespace
