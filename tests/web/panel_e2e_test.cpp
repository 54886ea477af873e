// The real `kovra serve` and `kovra agent` in test mode, driven over HTTPS.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "agent/apt_result.h"
#include "base/identity.h"
#include "base/json.h"
#include "base/text.h"
#include "store/store.h"
#include "support/decode_coding.h"
#include "support/panel_for_cases.h"
#include "support/port_owner.h"
#include "support/raw_tls.h"
#include "web/update_info.h"

namespace {

using testenv::HttpClient;
using testenv::HttpReply;
using testenv::PanelProcess;

void expectSecurityHeaders(const HttpReply& r, const std::string& what) {
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(r.header("x-frame-options"), "DENY") << what;
  EXPECT_EQ(r.header("referrer-policy"), "same-origin") << what;
  EXPECT_EQ(r.header("content-security-policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; frame-ancestors 'none'; "
            "base-uri 'none'; form-action 'self'")
      << what;
  EXPECT_EQ(r.header("strict-transport-security"), "max-age=31536000") << what;
}


// Most cases only read and share one panel; those that change what the
// others rely on (the password, the limiter, the store, the agent) take
// turns on a second one, reset between them. One of them counts the agent's
// jobs: the second panel's web process starts no package check of its own.
class PanelE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { panel_ = new PanelProcess(); }
  static void TearDownTestSuite() {
    delete panel_;
    panel_ = nullptr;
    own_.stop();
  }
  static PanelProcess* panel_;
  static testenv::PanelForCases own_;
};
PanelProcess* PanelE2E::panel_ = nullptr;
testenv::PanelForCases PanelE2E::own_({}, testenv::NoOwnPasses());

TEST_F(PanelE2E, SecurityHeadersOnEveryReply) {
  auto c = panel_->client();
  expectSecurityHeaders(c->get("/api/health"), "health");
  expectSecurityHeaders(c->get("/api/me"), "guard 401");
  expectSecurityHeaders(c->post("/", "x"), "router 405");
  expectSecurityHeaders(c->get("/core.js"), "static");
  auto r405 = c->post("/domains", "");
  EXPECT_EQ(r405.status, 405);
  EXPECT_NE(r405.header("allow").find("GET"), std::string::npos);
}

TEST_F(PanelE2E, DeepLinksAndUnknownAPIPathsGetTheFrontEnd) {
  auto c = panel_->client();
  auto index = c->get("/");
  ASSERT_EQ(index.status, 200);
  for (const char* path : {"/domains", "/api/gibt-es-nicht", "/a/b/"}) {
    auto r = c->get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, index.body) << path;
    EXPECT_EQ(r.header("cache-control"), "no-cache") << path;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << path;
  }
  auto js = c->get("/core.js");
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
}

// Through the real HTTPS layer: each compressed form arrives with its
// coding, length and tag, and decodes to the bytes a client that asks for
// no coding gets.
TEST_F(PanelE2E, FrontEndGoesOutCompressed) {
  auto c = panel_->client();
  for (const char* path : {"/core.js", "/product.js", "/app.css", "/domains"}) {
    auto plain = c->get(path);
    ASSERT_EQ(plain.status, 200) << path;
    EXPECT_EQ(plain.header("content-encoding"), "") << path;
    EXPECT_EQ(plain.header("vary"), "Accept-Encoding") << path;
    for (const char* coding : {"gzip", "br"}) {
      const std::string what = std::string(path) + " " + coding;
      auto r = c->get(path, {{"Accept-Encoding", coding}});
      ASSERT_EQ(r.status, 200) << what;
      EXPECT_EQ(r.header("content-encoding"), coding) << what;
      EXPECT_EQ(r.header("vary"), "Accept-Encoding") << what;
      EXPECT_EQ(r.header("cache-control"), "no-cache") << what;
      EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size())) << what;
      EXPECT_LT(r.body.size(), plain.body.size()) << what;
      EXPECT_EQ(coding == std::string("gzip") ? testenv::Gunzip(r.body) : testenv::Unbrotli(r.body), plain.body) << what;
      EXPECT_NE(r.header("etag"), plain.header("etag")) << what;

      auto head = c->request("HEAD", path, "", {{"Accept-Encoding", coding}});
      EXPECT_EQ(head.header("content-length"), std::to_string(r.body.size())) << what;
      EXPECT_EQ(head.header("content-encoding"), coding) << what;
      auto again = c->get(path, {{"Accept-Encoding", coding}, {"If-None-Match", r.header("etag")}});
      EXPECT_EQ(again.status, 304) << what;
      EXPECT_TRUE(again.body.empty()) << what;
    }
  }
}

TEST_F(PanelE2E, PublicRoutesAndJSONConventions) {
  auto c = panel_->client();
  c->panelHeader = false;
  auto health = c->get("/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"level\":\"32\",\"ok\":true,\"version\":\"0.22.2\"}\n");
  EXPECT_EQ(health.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(health.header("cache-control"), "no-store");
  auto info = c->get("/api/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find("\"name\":\"Tarvolo\""), std::string::npos);
  EXPECT_NE(info.body.find("\"product\":\"hosting\""), std::string::npos);
  EXPECT_NE(info.body.find("\"vendor\":\"https://"), std::string::npos);

  auto big = panel_->client();
  std::string body = "{\"user\":\"" + std::string(1 << 20, 'a') + "\"}";
  auto tooBig = big->post("/api/login", body);
  EXPECT_EQ(tooBig.status, 400);
  EXPECT_EQ(testenv::ErrorOf(tooBig), "ungültige Anfrage");
  EXPECT_EQ(tooBig.header("cache-control"), "no-store");
}

// The clean-path redirect leads to this site only: a raw backslash passed
// on in Location reads as "//evil.example" in a browser.
TEST_F(PanelE2E, CleanPathRedirectsStayOnThisSite) {
  const struct {
    const char* path;
    const char* location;
  } cases[] = {
      {"/\\evil.example/.", "/%5Cevil.example"},
      {"/\\/evil.example/.", "/%5C/evil.example"},
      {"//evil.example/.", "/evil.example"},
      {"/gr\xC3\xBC\xC3\x9F" "e/./", "/gr%C3%BC%C3%9Fe/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testenv::RawTLS raw(panel_->port());
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    const std::string got = raw.readToEnd(closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 301 ", 0), 0u) << got;
    EXPECT_NE(got.find(std::string("\r\nLocation: ") + c.location + "\r\n"), std::string::npos) << got;
  }
}

TEST_F(PanelE2E, GuardCases) {
  auto logged = panel_->loggedIn();
  auto me = logged->get("/api/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, "{\"user\":\"admin\"}\n");

  logged->panelHeader = false;
  EXPECT_EQ(logged->get("/api/me").status, 200);  // GET needs no panel header
  // HEAD reaches the guard through the GET route; only GET passes without the header.
  for (auto [method, path] : {std::pair{"POST", "/api/account/password"}, std::pair{"HEAD", "/api/me"}}) {
    auto r = logged->request(method, path, "{}", {});
    EXPECT_EQ(r.status, 403) << method;
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(testenv::ErrorOf(r), "Anfrage abgelehnt");
    }
  }
  auto wrongCase = logged->request("POST", "/api/account/password", "{}", {{"X-Requested-With", "Panel"}});
  EXPECT_EQ(wrongCase.status, 403);

  auto anon = panel_->client();
  auto none = anon->get("/api/me");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(testenv::ErrorOf(none), "nicht angemeldet");
  anon->cookies["kovra_session"] = std::string(64, 'a');
  auto unknown = anon->get("/api/me");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(testenv::ErrorOf(unknown), "Sitzung abgelaufen");
}

TEST_F(PanelE2E, LoginCookieLogoutAndTheStoredSessionKey) {
  auto c = panel_->client();
  auto r = c->post("/api/login", R"({"USER":"admin","Password":"richtig-geheim-1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"user\":\"admin\"}\n");
  auto cookies = r.headerValues("set-cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const std::string& cookie = cookies[0];
  const std::string token = c->cookies.at("kovra_session");
  EXPECT_EQ(token.size(), 64u);
  for (const char* attr : {"Path=/", "Max-Age=43200", "HttpOnly", "Secure", "SameSite=Strict"}) {
    EXPECT_NE(cookie.find(attr), std::string::npos) << attr;
  }
  // The store holds the token's digest, never the token.
  std::string file = testenv::ReadText(panel_->dir().sub("data/store.json"));
  EXPECT_EQ(file.find(token), std::string::npos);

  auto out = c->post("/api/logout", "");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  ASSERT_EQ(out.headerValues("set-cookie").size(), 1u);
  EXPECT_NE(out.header("set-cookie").find("Max-Age=0"), std::string::npos);
  c->cookies["kovra_session"] = token;
  EXPECT_EQ(c->get("/api/me").status, 401);

  auto anon = panel_->client();
  auto noCookie = anon->post("/api/logout", "");
  EXPECT_EQ(noCookie.status, 200);
  EXPECT_EQ(noCookie.headerValues("set-cookie").size(), 1u);

  auto noHeader = panel_->client();
  noHeader->panelHeader = false;
  EXPECT_EQ(noHeader->post("/api/login", R"({"user":"admin","password":"richtig-geheim-1"})").status, 403);
}

TEST_F(PanelE2E, PasswordChangeEndsTheOtherSessions) {
  PanelProcess& own = own_.next();  // a store apart, so the suite's login stays valid
  auto a = own.loggedIn();
  auto b = own.logIn();
  auto tooShort = a->post("/api/account/password", R"({"old":"falsch","new":"123456789"})");
  EXPECT_EQ(tooShort.status, 400);
  EXPECT_EQ(testenv::ErrorOf(tooShort), "das neue Passwort muss mindestens 10 Zeichen haben");
  auto wrongOld = a->post("/api/account/password", R"({"old":"falsch","new":"1234567890"})");
  EXPECT_EQ(wrongOld.status, 400);
  EXPECT_EQ(testenv::ErrorOf(wrongOld), "aktuelles Passwort ist falsch");
  auto ok = a->post("/api/account/password", R"({"old":"richtig-geheim-1","new":"1234567890"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(a->get("/api/me").status, 200);
  EXPECT_EQ(b->get("/api/me").status, 401);
  auto fresh = own.client();
  EXPECT_EQ(fresh->post("/api/login", R"({"user":"admin","password":"1234567890"})").status, 200);
}

TEST_F(PanelE2E, LimiterLocksAfterFiveFailures) {
  PanelProcess& own = own_.next();
  auto c = own.client();
  for (int i = 1; i <= 5; ++i) {
    auto r = c->post("/api/login", R"({"user":"admin","password":"falsch-falsch"})");
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(testenv::ErrorOf(r), "Benutzername oder Passwort falsch");
  }
  auto locked = c->post("/api/login", R"({"user":"admin","password":"richtig-geheim-1"})");
  EXPECT_EQ(locked.status, 429);
  std::string msg = testenv::ErrorOf(locked);
  EXPECT_TRUE(msg == "Zu viele Fehlversuche – bitte in 2m0s erneut versuchen" ||
              msg == "Zu viele Fehlversuche – bitte in 1m59s erneut versuchen")
      << msg;
}

// Between two starts of the web process its port is free, and a suite
// running beside this one may take it: the panel then moves to another
// port instead of leaving the case to talk to whatever answers there.
TEST_F(PanelE2E, ARestartOnATakenPortMovesToAnotherOne) {
  PanelProcess& own = own_.next();
  const int before = own.port();
  own.stopServe();
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  const std::unique_ptr<const int, void (*)(const int*)> closeTaken(&taken, [](const int* fd) { ::close(*fd); });
  int one = 1;
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(before));
  // A suite beside this one may have taken the port first: taken it is.
  if (::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ASSERT_EQ(::listen(taken, 8), 0);
  } else {
    ASSERT_EQ(errno, EADDRINUSE);
  }
  own.startServe();
  EXPECT_NE(own.port(), before);
  EXPECT_TRUE(testenv::HoldsPort(own.servePid(), own.port(), testenv::PortKind::Tcp));
  EXPECT_FALSE(testenv::HoldsPort(own.servePid(), before, testenv::PortKind::Tcp));
  EXPECT_EQ(own.loggedIn()->get("/api/me").status, 200);
}

TEST_F(PanelE2E, JSONRepliesEscapeMarkup) {
  PanelProcess& own = own_.next();
  own.stopServe();  // the web process holds the store while it runs
  auto made = testenv::RunKovra({"admin", "passwd", "<chef>&", "ein-langes-passwort"},
                                {"PANEL_DATA=" + own.dir().sub("data"),
                                 "PATH=" + testenv::SourceDir() + "/tests/fakes:/usr/bin:/bin"});
  ASSERT_EQ(made.exitCode, 0) << made.errors;
  own.startServe();
  auto c = own.client();
  auto r = c->post("/api/login", R"({"user":"<chef>&","password":"ein-langes-passwort"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"user\":\"\\u003cchef\\u003e\\u0026\"}\n");
}

TEST_F(PanelE2E, CoreRoutesWithAndWithoutAgent) {
  PanelProcess& own = own_.next();
  own.stopServe();
  {
    auto st = store::Store::Open(own.dir().sub("data"));
    ASSERT_FALSE(st.err);
    ASSERT_FALSE(st.value->Update([](store::Data& d) {
      for (int i = 1; i <= 300; ++i) d.Log("admin", "Eintrag " + std::to_string(i));
      return base::Error();
    }));
  }
  own.startServe();
  auto c = own.logIn();  // its entry comes first
  std::vector<store::Activity> log;
  auto all = c->get("/api/activity");
  ASSERT_FALSE(base::json::Unmarshal(all.body, log));
  ASSERT_EQ(log.size(), 100u);
  EXPECT_EQ(log[0].Text, "Anmeldung von 127.0.0.1");
  EXPECT_EQ(log[1].Text, "Eintrag 300");

  struct Feed {
    base::json::Raw Jobs;
    std::vector<store::Activity> Actions;
    static constexpr auto jsonFields() {
      return std::tuple{base::json::field("jobs", &Feed::Jobs), base::json::field("actions", &Feed::Actions)};
    }
  } feed;
  ASSERT_FALSE(base::json::Unmarshal(c->get("/api/activity/feed").body, feed));
  EXPECT_EQ(feed.Actions.size(), 40u);
  EXPECT_EQ(feed.Jobs.text, "[]");

  auto job = c->get("/api/jobs/1-1");
  EXPECT_EQ(job.status, 404);
  EXPECT_EQ(testenv::ErrorOf(job), "Job nicht gefunden (Agent neu gestartet?)");

  auto stats = c->get("/api/stats/server?range=24h");
  EXPECT_EQ(stats.status, 200);
  EXPECT_NE(stats.body.find("\"totals\":"), std::string::npos);
  EXPECT_NE(stats.body.find("\"now\":{\"hostname\""), std::string::npos);

  own.stopAgent();
  auto services = c->get("/api/services");
  EXPECT_EQ(services.status, 502);
  EXPECT_EQ(testenv::ErrorOf(services), "Agent nicht erreichbar – läuft der Dienst kovra-agent?");
  ASSERT_FALSE(base::json::Unmarshal(c->get("/api/activity/feed").body, feed));
  EXPECT_EQ(feed.Jobs.text, "[]");
  auto dash = c->get("/api/dashboard");
  ASSERT_EQ(dash.status, 200);
  for (const char* key : {"\"sys\":", "\"panel_update\":", "\"services\":null", "\"agent_error\":\"Agent nicht erreichbar",
                          "\"version\":\"0.22.2\"", "\"level\":\"32\""}) {
    EXPECT_NE(dash.body.find(key), std::string::npos) << key << " in " << dash.body;
  }
  EXPECT_EQ(dash.body.find("\"apt\""), std::string::npos);
}

TEST(PanelCertificate, CreatedOnceAndKeptByteForByte) {
  PanelProcess panel;
  const std::string cert = panel.dir().sub("etc/tls/cert.pem"), key = panel.dir().sub("etc/tls/key.pem");
  struct stat st;
  ASSERT_EQ(::stat(cert.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(panel.dir().sub("etc/tls").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string certBefore = testenv::ReadText(cert), keyBefore = testenv::ReadText(key);
  EXPECT_NE(certBefore.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_NE(keyBefore.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  panel.stopServe();
  panel.startServe();
  EXPECT_EQ(testenv::ReadText(cert), certBefore);
  EXPECT_EQ(testenv::ReadText(key), keyBefore);
  std::string log = panel.serveLog();
  size_t first = log.find("Erzeuge selbstsigniertes Zertifikat");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("Erzeuge selbstsigniertes Zertifikat", first + 1), std::string::npos);
}

TEST_F(PanelE2E, ServiceActionsReachTheAgentAndOnlyASuccessIsLogged) {
  auto c = panel_->loggedIn();
  const std::string before = c->get("/api/activity").body;
  // Refusals of the agent come back word for word and leave no entry.
  struct Case {
    const char* body;
    const char* error;
  } refused[] = {
      {R"({"name":"apache2","op":"restart"})", "Dienst ist nicht freigegeben"},
      {R"({"name":"nginx","op":"kill"})", "unbekannte Aktion"},
      {R"({"name":"ssh","op":"stop"})", "SSH wird aus Sicherheitsgründen nicht über das Panel gestoppt"},
  };
  for (const auto& r : refused) {
    auto reply = c->post("/api/services/action", r.body);
    EXPECT_EQ(reply.status, 400) << r.body;
    EXPECT_EQ(testenv::ErrorOf(reply), r.error) << r.body;
  }
  EXPECT_EQ(c->get("/api/activity").body, before);

  auto ok = c->post("/api/services/action", R"({"name":"nginx","op":"restart"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_NE(panel_->agent().logText().find("[test] systemctl restart nginx.service"), std::string::npos);
  auto activity = c->get("/api/activity");
  EXPECT_EQ(activity.body.find(R"("user":"admin","text":"Dienst nginx: restart")"), activity.body.find("\"user\""))
      << activity.body;
}

TEST_F(PanelE2E, ServicesAndTheDashboardShowTheAgentsList) {
  auto c = panel_->loggedIn();
  auto services = c->get("/api/services");
  ASSERT_EQ(services.status, 200);
  // Test mode lists every managed service as running: the hosting's list
  // and the FPM service of each PHP version.
  std::string want = "[";
  for (const char* name : {"nginx", "mariadb", "postfix", "dovecot", "fail2ban", "ssh", "cron", "php8.2-fpm", "php8.3-fpm"}) {
    if (want.size() > 1) want += ",";
    want += std::string(R"({"name":")") + name + R"(","active":"active","enabled":"enabled"})";  // as the agent wrote it
  }
  want += "]";
  EXPECT_EQ(services.body, want + "\n");
  auto dash = c->get("/api/dashboard");
  EXPECT_NE(dash.body.find("\"services\":" + want), std::string::npos) << dash.body;
  EXPECT_EQ(dash.body.find("agent_error"), std::string::npos) << dash.body;
}

// The dashboard's members as sent, each kept as its JSON text.
std::map<std::string, base::json::Raw> dashboardMembers(PanelProcess& panel) {
  auto r = panel.loggedIn()->get("/api/dashboard");
  EXPECT_EQ(r.status, 200);
  std::map<std::string, base::json::Raw> members;
  EXPECT_FALSE(base::json::Unmarshal(r.body, members)) << r.body;
  return members;
}

// Without a vendor address and with the web process's own passes put off,
// nothing replaces a stored update state while the dashboard is read.
class PanelDashboard : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { panels_.stop(); }
  static testenv::PanelForCases panels_;
  PanelProcess& panel = panels_.next();
};
testenv::PanelForCases PanelDashboard::panels_({"PANEL_VENDOR_URL="}, testenv::NoOwnPasses());

TEST_F(PanelDashboard, StoredPackageCheck) {
  agent::AptResult full;
  full.Packages = {{"openssl", "3.0.1", "3.0.2", true}, {"curl", "7.88.0", "7.88.1", false}};
  full.RebootRequired = true;
  full.Checked = base::Time::FromUnixUTC(1735787045);
  agent::AptResult packagesOnly;
  packagesOnly.Packages = full.Packages;
  struct Case {
    const char* name;
    std::string stored;
    std::optional<agent::AptResult> want;  // nullopt: no apt member
  } cases[] = {
      {"empty setting", "", std::nullopt},
      {"valid", base::json::Marshal(full), full},
      {"not JSON", "{\"packages\":[", agent::AptResult()},
      {"wrong type", "{\"packages\":" + base::json::Marshal(full.Packages) + ",\"reboot_required\":\"ja\"}", packagesOnly},
  };
  for (const auto& c : cases) {
    // The web process runs its own package check 20 s after each start; on a
    // slow machine it may replace the stored result before the dashboard is
    // read, so a case is read again until the stored value outlived the read
    // (the web process writes store.json with every change).
    std::map<std::string, base::json::Raw> members;
    bool kept = false;
    for (int tries = 0; !kept && tries < 5; ++tries) {
      panel.editStore([&](store::Data& d) { d.Settings["apt_result"] = c.stored; });
      members = dashboardMembers(panel);
      kept = panel.stored().Settings["apt_result"] == c.stored;
    }
    ASSERT_TRUE(kept) << c.name;
    ASSERT_TRUE(members.count("sys")) << c.name;
    if (!c.want) {
      EXPECT_EQ(members.count("apt"), 0u) << c.name;
      continue;
    }
    ASSERT_EQ(members.count("apt"), 1u) << c.name;
    agent::AptResult got;
    ASSERT_FALSE(base::json::Unmarshal(members["apt"].text, got)) << c.name;
    EXPECT_EQ(base::json::Marshal(got), base::json::Marshal(*c.want)) << c.name;
  }
}

TEST_F(PanelDashboard, StoredUpdateStateKeepsOnlyStepsAboveTheRunningLevel) {
  const int64_t level = std::strtoll(base::BuildLevel, nullptr, 10);
  ASSERT_GT(level, 1);
  auto step = [](int64_t l) {
    web::UpdateStep s;
    s.Type = "update";
    s.Version = "0." + std::to_string(l) + ".0";
    s.Level = l;
    s.Requires = l - 1;
    s.URL = "/download/kovra-" + std::to_string(l) + ".zip";
    s.File = "kovra-" + std::to_string(l) + ".zip";
    return s;
  };
  const base::Time checked = base::Time::FromUnixUTC(1735787045);
  web::UpdateInfo pending;
  pending.Latest = step(level + 2);
  pending.Steps = {step(level - 1), step(level), step(level + 1), step(level + 2)};
  pending.Checked = checked;
  web::UpdateInfo pendingWant = pending;
  pendingWant.Steps = {step(level + 1), step(level + 2)};

  web::UpdateInfo current;
  current.Latest = step(level);
  current.Steps = {step(level - 1), step(level)};
  current.Checked = checked;
  current.Error = "Update-Server antwortet mit Status 500";
  web::UpdateInfo currentWant;
  currentWant.Checked = checked;
  currentWant.Error = current.Error;

  struct Case {
    const char* name;
    std::string stored;
    web::UpdateInfo want;
  } cases[] = {
      {"steps below, at and above", base::json::Marshal(pending), pendingWant},
      {"none above: latest cleared", base::json::Marshal(current), currentWant},
      {"not JSON", "{\"steps\":[", web::UpdateInfo()},
  };
  for (const auto& c : cases) {
    panel.editStore([&](store::Data& d) { d.Settings["update_info"] = c.stored; });
    auto members = dashboardMembers(panel);
    ASSERT_EQ(members.count("panel_update"), 1u) << c.name;
    web::UpdateInfo got;
    ASSERT_FALSE(base::json::Unmarshal(members["panel_update"].text, got)) << c.name;
    EXPECT_EQ(base::json::Marshal(got), base::json::Marshal(c.want)) << c.name;
    // No steps left is still a list, never null.
    if (c.want.Steps.empty()) {
      EXPECT_NE(members["panel_update"].text.find("\"steps\":[]"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
