// The PHP, settings, redirect and SFTP routes of a site against the real web
// server and agent in test mode.
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/panel_for_cases.h"

namespace {

using testenv::HttpReply;
using testenv::PanelProcess;


// The tests post changes for one site, web.test, and then compare the reply with the record read
// back from the panel's store, so that a refusal can be told from a half-made change. This lookup
// returns a copy, which later requests do not alter; an absent name fails the test and gives an
// empty record. The second helper decodes the record a route answered, to be held against the
// stored one. Panels come from a holder shared by the suite, and SetUp creates the site before
// each test.
store::Domain site(PanelProcess& p, const std::string& name = "web.test") {
  for (const auto& s : p.stored().Domains)
    if (s.Name == name) return s;
  ADD_FAILURE() << name << " not stored";
  return {};
}

// The record a change route answered.
store::Domain answered(const HttpReply& r) {
  struct A {
    store::Domain Domain;
    static constexpr auto jsonFields() { return std::tuple{base::json::field("domain", &A::Domain)}; }
  } a;
  EXPECT_FALSE(base::json::Unmarshal(r.body, a)) << r.body;
  return a.Domain;
}

// SetUp relies on p being bound already: member initialisers run when the fixture is constructed,
// before SetUp logs in and creates the site with PHP 8.2.
class SiteChangesE2E : public ::testing::Test {
 protected:
  // The holder is static and outlives the single fixtures, so it is stopped once, after the last
  // test of the suite.
  static void TearDownTestSuite() { panels_.stop(); }
  void SetUp() override {
    c = p.loggedIn();
    auto made = c->post("/api/domains", R"({"domain":"web.test","php":"8.2"})");
    ASSERT_EQ(made.status, 201) << made.body;
  }
  static testenv::PanelForCases panels_;
  PanelProcess& p = panels_.next();
  std::unique_ptr<testenv::HttpClient> c;
};
testenv::PanelForCases SiteChangesE2E::panels_;

TEST_F(SiteChangesE2E, PHPVersionsAndSwitch) {
  auto versions = c->get("/api/php");
  EXPECT_EQ(versions.status, 200);
  EXPECT_EQ(versions.body, "[\"8.2\",\"8.3\"]\n");

  // The last path differs from the existing site only in its capital W, so the lookup of names is
  // case-sensitive.
  struct Missing {
    const char* path;
  } missing[] = {{"/api/domains/weg.test/php"},      {"/api/domains/weg.test/settings"},
                 {"/api/domains/weg.test/redirects"}, {"/api/domains/weg.test/sftp"},
                 {"/api/domains/Web.test/php"}};
  for (const auto& m : missing) {
    auto r = c->post(m.path, "{}");
    EXPECT_EQ(r.status, 404) << m.path;
    EXPECT_EQ(testenv::ErrorOf(r), "Domain nicht gefunden") << m.path;
  }

  // 7.4 is not among the versions listed above. The record is read afterwards to show that the
  // refused switch was not stored.
  auto bad = c->post("/api/domains/web.test/php", R"({"php":"7.4"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(testenv::ErrorOf(bad), "PHP-Version 7.4 ist nicht installiert");
  EXPECT_EQ(site(p).PHP, "8.2");
  EXPECT_EQ(c->post("/api/domains/web.test/php", R"({"php":8})").status, 400);

  auto ok = c->post("/api/domains/web.test/php", R"({"php":"8.3"})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(site(p).PHP, "8.3");
  EXPECT_EQ(p.lastActivity(), "PHP für web.test auf 8.3 umgestellt");

  // This comes last because nothing after it could reach the agent; the list of versions is asked
  // of the agent and not kept by the web server.
  p.stopAgent();
  auto down = c->get("/api/php");
  EXPECT_EQ(down.status, 502);
  EXPECT_NE(testenv::ErrorOf(down), "");
}

TEST_F(SiteChangesE2E, SettingsNormaliseWhatTheyStore) {
  // Blanks and outer slashes are cut off: " /public/ " becomes "public", which is stored as an
  // empty DocRoot. " 512M " becomes "512M", and display_errors, blank after trimming, is dropped
  // from the map.
  auto saved = c->post("/api/domains/web.test/settings",
                       R"({"php":"8.3","www":true,"docroot":" /public/ ","no_harden":true,)"
                       R"("php_settings":{"memory_limit":" 512M ","display_errors":"  "},)"
                       R"("php_extra":"session.name = X","nginx_extra":"client_max_body_size 2g;",)"
                       R"("allow_funcs":["popen","exec","erfunden"]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // www is switched on here, yet the reply carries neither a certificate job nor a certificate
  // error for this site.
  EXPECT_EQ(saved.body.find("ssl_job"), std::string::npos);
  EXPECT_EQ(saved.body.find("ssl_error"), std::string::npos);
  const store::Domain s = site(p);
  EXPECT_EQ(s.PHP, "8.3");
  EXPECT_TRUE(s.WWW);
  EXPECT_EQ(s.DocRoot, "");
  EXPECT_EQ(s.PHPSettings, (std::map<std::string, std::string>{{"memory_limit", "512M"}}));
  EXPECT_EQ(s.PHPExtra, "session.name = X");
  EXPECT_EQ(s.NginxExtra, "client_max_body_size 2g;");
  EXPECT_FALSE(s.NoHarden) << "sent, but not used";
  EXPECT_EQ(s.AllowFuncs, (std::vector<std::string>{"exec", "popen"})) << "table order, unknown names dropped";
  EXPECT_EQ(answered(saved).AllowFuncs, s.AllowFuncs);
  EXPECT_EQ(p.lastActivity(), "Einstellungen von web.test gespeichert");

  // With all six functions allowed, the list is stored empty and NoHarden is set instead. The
  // request also leaves out php_settings, which removes the memory_limit saved before: a save
  // replaces the settings and does not merge them.
  auto all = c->post("/api/domains/web.test/settings",
                     R"({"php":"8.3","www":true,"docroot":"public/app/web/","allow_funcs":)"
                     R"(["exec","proc_open","shell_exec","system","passthru","popen"]})");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_TRUE(site(p).NoHarden);
  EXPECT_TRUE(site(p).AllowFuncs.empty());
  EXPECT_EQ(site(p).DocRoot, "public/app/web");
  EXPECT_TRUE(site(p).PHPSettings.empty());

  auto outside = c->post("/api/domains/web.test/settings", R"({"php":"8.3","www":true,"docroot":"../etc"})");
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(testenv::ErrorOf(outside), "Dokumentenstamm muss „public“ oder ein Unterordner davon sein, z. B. public/public");
  // "viel" is no memory size. The DocRoot check below shows that neither refused request touched
  // the record.
  auto agentSays = c->post("/api/domains/web.test/settings", R"({"php":"8.3","www":true,"php_settings":{"memory_limit":"viel"}})");
  EXPECT_EQ(agentSays.status, 400);
  EXPECT_NE(testenv::ErrorOf(agentSays), "");
  EXPECT_EQ(site(p).DocRoot, "public/app/web");

  // www off while the www redirect is on.
  p.editStore([](store::Data& d) { d.Domains[0].Canonical = "www"; });
  c = p.loggedIn();
  // The stored Canonical of "www" depends on the www name, so switching www off is refused and WWW
  // stays true.
  auto wwwOff = c->post("/api/domains/web.test/settings", R"({"php":"8.3","www":false})");
  EXPECT_EQ(wwwOff.status, 400);
  EXPECT_EQ(testenv::ErrorOf(wwwOff), "zuerst die www-Weiterleitung unter „Weiterleitungen“ abschalten");
  EXPECT_TRUE(site(p).WWW);
}

TEST_F(SiteChangesE2E, RedirectsDropBlankRowsAndNormalise) {
  // Three kinds of row: blank on both sides, complete, and with a target only. Just the first kind
  // is dropped silently; the third is kept and makes the whole request fail.
  auto saved = c->post("/api/domains/web.test/redirects",
                       R"({"https_redirect":false,"hsts":true,"canonical":"nonwww","forward":{"url":"   ","code":302},)"
                       R"("redirects":[{"from":" ","to":""},{"from":"/alt/","to":" /neu "},{"from":"","to":"/x"}]})");
  EXPECT_EQ(saved.status, 400) << "a row with only a target reaches the check: " << saved.body;
  // The request also asked for "nonwww", so the empty value shows that nothing of it was stored.
  EXPECT_EQ(site(p).Canonical, "");

  saved = c->post("/api/domains/web.test/redirects",
                  R"({"https_redirect":false,"hsts":true,"canonical":"nonwww","forward":{"url":"   ","code":302},)"
                  R"("redirects":[{"from":" ","to":""},{"from":"/alt/","to":" /neu "}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const store::Domain s = site(p);
  EXPECT_TRUE(s.WWW) << "the www redirect needs www";
  EXPECT_EQ(s.Canonical, "nonwww");
  // The stored flags are the negation of those sent: https_redirect false becomes NoHTTPSRedirect
  // true, and hsts true becomes NoHSTS false.
  EXPECT_TRUE(s.NoHTTPSRedirect);
  EXPECT_FALSE(s.NoHSTS);
  // A forward whose URL is blank after trimming counts as none, even though it carries a code.
  EXPECT_FALSE(s.Forward);
  ASSERT_EQ(s.Redirects.size(), 1u);
  EXPECT_EQ(s.Redirects[0].From, "/alt");
  EXPECT_EQ(s.Redirects[0].To, "/neu");
  // The row gave no code, so 301 is filled in.
  EXPECT_EQ(s.Redirects[0].Code, 301);
  EXPECT_EQ(answered(saved).Redirects, s.Redirects);
  EXPECT_EQ(p.lastActivity(), "Weiterleitungen von web.test gespeichert");

  // canonical is left out here, which resets the "nonwww" stored above. The forward's URL is
  // trimmed, and its absent code becomes 301.
  auto forward = c->post("/api/domains/web.test/redirects",
                         R"({"https_redirect":true,"hsts":true,"forward":{"url":" https://neu.example ","keep_path":true}})");
  ASSERT_EQ(forward.status, 200) << forward.body;
  ASSERT_TRUE(site(p).Forward);
  EXPECT_EQ(site(p).Forward->URL, "https://neu.example");
  EXPECT_EQ(site(p).Forward->Code, 301);
  EXPECT_EQ(site(p).Canonical, "");

  // The target has no scheme. The forward saved before has to survive the refusal.
  auto badTarget = c->post("/api/domains/web.test/redirects", R"({"forward":{"url":"neu.example"}})");
  EXPECT_EQ(badTarget.status, 400);
  EXPECT_EQ(testenv::ErrorOf(badTarget), "Weiterleitungsziel muss eine vollständige Adresse sein, z. B. https://www.beispiel.de");
  EXPECT_EQ(site(p).Forward->URL, "https://neu.example");
}

TEST_F(SiteChangesE2E, SFTPAndSessionsAgainstTheTestModeAgent) {
  // The agent's refusal reaches the caller and the record stays as it was.
  auto refused = c->post("/api/domains/web.test/sftp", R"({"enabled":true,"password":"neun-9999"})");
  // The password "neun-9999" has nine characters, one below the minimum.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(testenv::ErrorOf(refused), "Passwort muss 10–128 Zeichen haben");
  EXPECT_FALSE(site(p).SFTP);
  // Without a password in the request one is made, and the reply carries it next to the user.
  auto set = c->post("/api/domains/web.test/sftp", R"({"enabled":true})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_TRUE(site(p).SFTP);
  EXPECT_NE(set.body.find(R"("user":"w_web_test","password":")"), std::string::npos) << set.body;
  auto sessions = c->get("/api/sftp/sessions");
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_EQ(sessions.body,
            R"({"sessions":[{"pid":4242,"proto":"SFTP","user":"w_web_test","domain":"web.test","ip":"203.0.113.24","seconds":754}]})"
            "\n");
  // Pid 1 is refused, while the pid from the list above is accepted with the same domain.
  EXPECT_EQ(testenv::ErrorOf(c->post("/api/sftp/sessions/kick", R"({"pid":1,"domain":"web.test"})")), "ungültige Sitzung");
  auto kick = c->post("/api/sftp/sessions/kick", R"({"pid":4242,"domain":"web.test"})");
  EXPECT_EQ(kick.status, 200) << kick.body;
  EXPECT_EQ(p.lastActivity(), "SFTP-Sitzung von web.test getrennt");
  EXPECT_EQ(c->post("/api/sftp/sessions/kick", "kein json").status, 400);
}

}  // namespace
