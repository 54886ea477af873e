// The certificate routes against the real web server and agent in test
// mode (where certbot only logs and every issue job succeeds), and the DNS
// check before a first certificate against a name server of the test's own.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "hosting/hostweb/dns/server_ips.h"
#include "support/dns_zone.h"
#include "support/panel_process.h"
#include "support/stored_outcome.h"

namespace {

using testenv::HttpReply;
using testenv::PanelProcess;


// Takes the "job" member out of a reply. The parse error is dropped, so a reply without that
// member leaves the default empty string, which is why callers compare the whole body or check for
// a non-empty id.
std::string jobOf(const HttpReply& r) {
  struct J {
    std::string Job;
    static constexpr auto jsonFields() { return std::tuple{base::json::field("job", &J::Job)}; }
  } j;
  (void)base::json::Unmarshal(r.body, j);
  return j.Job;
}

// The PHP version of the last pool file the agent wrote for the site: what
// the server runs.
std::string lastPoolVersion(PanelProcess& p, const std::string& name) {
  // Searches the log backwards, so the newest write counts: first the last pool file path ending
  // in this site's name, then the nearest "/etc/php/" before it. The nine characters of that
  // prefix are skipped. For "/etc/php/8.3/fpm/pool.d/kovra-lock.test.conf" the tail begins 12
  // characters after the prefix does, so 12 - 9 = 3 characters remain: "8.3". A site whose pool
  // was not logged gives an empty string.
  const std::string log = p.agent().logText();
  const std::string tail = "/fpm/pool.d/kovra-" + name + ".conf";
  const size_t at = log.rfind(tail);
  if (at == std::string::npos) return "";
  const size_t start = log.rfind("/etc/php/", at);
  return log.substr(start + 9, at - start - 9);
}

// Refusals come first, while nothing has been issued yet, so the check that no address is stored
// covers them all. The address is then expected as soon as the 202 is back, but the SSL flag and
// its date only after the job's log line, so those reads must stay behind the wait.
TEST(CertsE2E, FirstCertificateRecordsAddressAndOutcome) {
  PanelProcess p;
  auto c = p.loggedIn();
  testenv::CreateSite(*c, R"({"domain":"shop.test","php":"8.2","www":true})");

  EXPECT_EQ(c->post("/api/domains/nix.test/ssl", R"({"email":"a@b.de"})").status, 404);
  auto broken = c->post("/api/domains/shop.test/ssl", R"({"email":5})");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(testenv::ErrorOf(broken), "ungültige Anfrage");
  // The force flag is set on purpose: it must not carry a malformed address past the check.
  auto badMail = c->post("/api/domains/shop.test/ssl", R"({"email":"kein-mail","force":true})");
  EXPECT_EQ(badMail.status, 400);
  EXPECT_EQ(testenv::ErrorOf(badMail), "ungültige E-Mail-Adresse");
  EXPECT_EQ(p.stored().Settings.count("acme_email"), 0u);

  auto issued = c->post("/api/domains/shop.test/ssl", R"({"email":"admin@shop.de"})");
  ASSERT_EQ(issued.status, 202) << issued.body;
  EXPECT_EQ(issued.body, "{\"job\":\"" + jobOf(issued) + "\"}\n");
  EXPECT_EQ(p.stored().Settings["acme_email"], "admin@shop.de");
  ASSERT_TRUE(testenv::WaitLogged(p, "SSL-Zertifikat für shop.test ausgestellt"));
  const store::Domain s = testenv::StoredSite(p, "shop.test");
  EXPECT_TRUE(s.SSL);
  EXPECT_FALSE(s.SSLDate.IsZero());
  const std::string agentLog = p.agent().logText();
  EXPECT_NE(agentLog.find("certbot certonly --webroot"), std::string::npos) << agentLog;
  // The site was created with www, so both names must be in the request. The bare name comes first
  // and also names the certificate, which is what later renewals refer to.
  EXPECT_NE(agentLog.find("-m admin@shop.de --cert-name shop.test --keep-until-expiring --expand -d shop.test -d "
                          "www.shop.test"),
            std::string::npos)
      << agentLog;

  // A wildcard site keeps its certificate: a webroot issue under the same
  // name would replace it.
  p.editStore([](store::Data& d) { d.Domains[0].Wildcard = true; });
  // Each store edit in these tests is followed by a fresh login before the next request. Keep the
  // two together when adding a step.
  c = p.loggedIn();
  // Force does not help here either: with a wildcard certificate in place the route refuses and
  // points to the renewal.
  auto wild = c->post("/api/domains/shop.test/ssl", R"({"email":"admin@shop.de","force":true})");
  EXPECT_EQ(wild.status, 400);
  EXPECT_EQ(testenv::ErrorOf(wild), "Für shop.test besteht ein Wildcard-Zertifikat – bitte über „Jetzt erneuern“ verlängern");
}

// Walks through the refusals of a renewal one by one: unknown site, no certificate, a certificate
// that belongs to the parent, no stored address. Each store edit removes one obstacle so that the
// next one is reached, so the order of the steps matters.
TEST(CertsE2E, RenewalRefusalsAndOutcome) {
  PanelProcess p;
  auto c = p.loggedIn();
  testenv::CreateSite(*c, R"({"domain":"main.test","php":"8.2"})");
  testenv::CreateSite(*c, R"({"domain":"sub.main.test","php":"8.2"})");
  EXPECT_EQ(c->post("/api/domains/weg.test/ssl/renew", "").status, 404);
  auto none = c->post("/api/domains/main.test/ssl/renew", "");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(testenv::ErrorOf(none), "Diese Domain hat noch kein Zertifikat – bitte zuerst SSL aktivieren");

  // Both sites need the SSL flag, otherwise each would stop at the "no certificate yet" refusal.
  // Only the subdomain gets a CertName, which marks its certificate as the parent's.
  p.editStore([](store::Data& d) {
    for (auto& s : d.Domains) s.SSL = true;
    d.Domains[1].CertName = "main.test";  // sub.main.test sorts after main.test
  });
  c = p.loggedIn();
  // No address is stored at this point either, so this answer also shows that the parent's
  // certificate is checked before the address.
  auto onParent = c->post("/api/domains/sub.main.test/ssl/renew", "");
  EXPECT_EQ(onParent.status, 400);
  EXPECT_EQ(testenv::ErrorOf(onParent), "Diese Subdomain nutzt das Wildcard-Zertifikat von main.test – bitte dort erneuern");
  auto noMail = c->post("/api/domains/main.test/ssl/renew", "");
  EXPECT_EQ(noMail.status, 400);
  EXPECT_EQ(testenv::ErrorOf(noMail), "keine E-Mail-Adresse für Let's Encrypt hinterlegt – SSL bitte einmal neu ausstellen");
  EXPECT_EQ(testenv::Occurrences(p.agent().logText(), "certbot"), 0u) << "no agent call without an address";

  p.editStore([](store::Data& d) { d.Settings["acme_email"] = "ops@main.de"; });
  c = p.loggedIn();
  // Read before the request, because the job replaces the date. Read afterwards, it could already
  // be the new one and the comparison would prove nothing.
  const base::Time before = testenv::StoredSite(p, "main.test").SSLDate;
  auto renewed = c->post("/api/domains/main.test/ssl/renew", "");
  ASSERT_EQ(renewed.status, 202) << renewed.body;
  EXPECT_FALSE(jobOf(renewed).empty());
  ASSERT_TRUE(testenv::WaitLogged(p, "SSL-Zertifikat für main.test erneuert"));
  EXPECT_NE(testenv::StoredSite(p, "main.test").SSLDate, before);
  // A renewal asked for by hand uses --force-renewal where the first issue uses
  // --keep-until-expiring, since certbot would otherwise keep a certificate that is not yet due.
  // The address comes from the store, as the request has no body.
  EXPECT_NE(p.agent().logText().find("-m ops@main.de --cert-name main.test --force-renewal --expand -d main.test"),
            std::string::npos);

  // A wildcard site goes to the wildcard issue; its provider entry is lost,
  // so the job fails and says why.
  p.editStore([](store::Data& d) { d.Domains[0].Wildcard = true; });
  c = p.loggedIn();
  auto wild = c->post("/api/domains/main.test/ssl/renew", "");
  // The missing provider is noticed only inside the job, so the request itself is accepted and the
  // reason can be read only from the activity log.
  ASSERT_EQ(wild.status, 202) << wild.body;
  ASSERT_TRUE(testenv::WaitLogged(p, "Wildcard-Zertifikat für main.test fehlgeschlagen: bitte zuerst den "
                                     "DNS-Anbieter mit API-Schlüssel einrichten"));
  // A failed renewal must not touch the site's record: the old certificate is still a wildcard
  // one.
  EXPECT_TRUE(testenv::StoredSite(p, "main.test").Wildcard);
}

// Covers the three kinds of site the list has to tell apart: one with its own wildcard
// certificate, one without any, and one that uses its parent's. The dashboard is then checked for
// asking about the first kind only.
TEST(CertsE2E, CertificateListShowsOwnAndParentExpiry) {
  PanelProcess p;
  auto c = p.loggedIn();
  // Without sites the list must be an empty array, not null.
  EXPECT_EQ(c->get("/api/ssl").body, "{\"domains\":[]}\n");
  testenv::CreateSite(*c, R"({"domain":"haupt.test","php":"8.2","www":true})");
  testenv::CreateSite(*c, R"({"domain":"ohne.test","php":"8.2"})");
  testenv::CreateSite(*c, R"({"domain":"zz.haupt.test","php":"8.2"})");
  p.editStore([](store::Data& d) {
    // Store order: haupt.test, ohne.test, zz.haupt.test.
    d.Domains[0].SSL = d.Domains[0].Wildcard = true;
    // The store keeps these switches negated, while the reply shows them positively. The two sites
    // have opposite ones set: haupt.test loses HSTS and keeps the redirect, zz.haupt.test the
    // reverse, so mixing up the two fields would fail on both.
    d.Domains[0].NoHSTS = true;
    d.Domains[2].SSL = true;
    d.Domains[2].CertName = "haupt.test";
    d.Domains[2].NoHTTPSRedirect = true;
  });
  c = p.loggedIn();
  auto list = c->get("/api/ssl");
  ASSERT_EQ(list.status, 200);
  struct Item {
    std::string Name, CertName;
    bool SSL = false, WWW = false, HTTPSRedirect = false, HSTS = false, Wildcard = false;
    // Optional, so that a member missing from the reply differs from one that is there with zero
    // or an empty text.
    std::optional<int64_t> Days;
    std::optional<std::string> Error;
    std::optional<std::string> Expires;
    static constexpr auto jsonFields() {
      namespace json = base::json;
      return std::tuple{json::field("name", &Item::Name),         json::field("cert_name", &Item::CertName),
                        json::field("ssl", &Item::SSL),           json::field("www", &Item::WWW),
                        json::field("https_redirect", &Item::HTTPSRedirect), json::field("hsts", &Item::HSTS),
                        json::field("wildcard", &Item::Wildcard), json::field("days", &Item::Days),
                        json::field("error", &Item::Error),       json::field("expires", &Item::Expires)};
    }
  };
  struct List {
    std::vector<Item> Domains;
    static constexpr auto jsonFields() { return std::tuple{base::json::field("domains", &List::Domains)}; }
  } got;
  ASSERT_FALSE(base::json::Unmarshal(list.body, got)) << list.body;
  ASSERT_EQ(got.Domains.size(), 3u);
  const Item& main = got.Domains[0];
  EXPECT_EQ(main.Name, "haupt.test");
  EXPECT_TRUE(main.SSL && main.WWW && main.Wildcard && main.HTTPSRedirect);
  EXPECT_FALSE(main.HSTS);
  // Test mode: the first name asked lies 60 days ahead.
  ASSERT_TRUE(main.Days);
  // One day of slack: the time left shrinks between the agent's answer and the count of whole
  // days, so 60 days less a moment may come out as 59.
  EXPECT_GE(*main.Days, 59);
  // Present but empty: the certificate was looked up without an error. For a site without a
  // certificate the member is missing altogether, as checked further down.
  EXPECT_EQ(main.Error, std::optional<std::string>(""));
  const Item& none = got.Domains[1];
  // Neither switch was turned off for this site, yet both read false: without a certificate there
  // is nothing to redirect to, and the list shows what is in effect.
  EXPECT_FALSE(none.SSL || none.HTTPSRedirect || none.HSTS);
  EXPECT_FALSE(none.Days || none.Error || none.Expires) << list.body;
  // Compares the entry as text because parsing would hide two things: the order of the members,
  // and that days, error and expires are left out rather than sent empty.
  EXPECT_NE(list.body.find("{\"name\":\"ohne.test\",\"ssl\":false,\"www\":false,\"since\":\"0001-01-01T00:00:00Z\","
                           "\"https_redirect\":false,\"hsts\":false,\"wildcard\":false,\"cert_name\":\"\"}"),
            std::string::npos)
      << list.body;
  const Item& sub = got.Domains[2];
  EXPECT_EQ(sub.CertName, "haupt.test");
  EXPECT_FALSE(sub.HTTPSRedirect);
  EXPECT_TRUE(sub.HSTS);
  // main.Days was asserted to hold a value, so this cannot pass by comparing two empty optionals.
  EXPECT_EQ(sub.Days, main.Days) << "the parent's certificate";
  EXPECT_EQ(sub.Expires, main.Expires);

  // Dashboard: only the site with a certificate of its own is asked about.
  auto dash = c->get("/api/dashboard");
  // The entry's members in the order of the certificate record; no error, none shown.
  const size_t entry = dash.body.find("\"certs\":[{\"domain\":\"haupt.test\",\"expires\":\"");
  ASSERT_NE(entry, std::string::npos) << dash.body;
  // Cut at the entry so that the first "}]" found is the end of the certs list, and the positions
  // below can be compared with it.
  const std::string rest = dash.body.substr(entry);
  EXPECT_LT(rest.find("\",\"days\":"), rest.find("}]")) << rest;
  // When "error" occurs nowhere, find returns npos, the largest possible value, so the comparison
  // holds. It also holds when the word turns up later in the dashboard, outside the certs list.
  EXPECT_GT(rest.find("\"error\""), rest.find("}]")) << rest;
  EXPECT_EQ(testenv::Occurrences(dash.body, "\"domain\":\"haupt.test\",\"expires\""), 1u) << dash.body;
  EXPECT_EQ(testenv::Occurrences(dash.body, "\"domain\":\"zz.haupt.test\""), 0u);
}

// A certificate job re-applies the description it was started with; a
// change saved meanwhile would be undone on the server.
TEST(CertsE2E, ChangesWaitForTheCertificateJob) {
  // The whole block up to the wait for the log line relies on the job still being open. Slow steps
  // added in between could let it finish, and the 409 answers would turn into successes.
  PanelProcess p;
  auto c = p.loggedIn();
  testenv::CreateSite(*c, R"({"domain":"lock.test","php":"8.2"})");
  ASSERT_EQ(c->post("/api/domains/lock.test/ssl", R"({"email":"a@lock.de"})").status, 202);
  const std::string busy =
      "Für lock.test wird gerade ein SSL-Zertifikat ausgestellt – bitte warten, bis der Auftrag beendet ist, und "
      "dann erneut versuchen";
  struct Change {
    const char* method;
    const char* path;
    const char* body;
  } changes[] = {
      {"POST", "/api/domains/lock.test/php", R"({"php":"8.3"})"},
      {"POST", "/api/domains/lock.test/settings", R"({"php":"8.3","www":false})"},
      {"POST", "/api/domains/lock.test/redirects", R"({"https_redirect":true,"hsts":true})"},
      {"POST", "/api/domains/lock.test/sftp", R"({"enabled":true})"},
      {"POST", "/api/domains/lock.test/ssl", R"({"email":"a@lock.de"})"},
      {"POST", "/api/domains/lock.test/ssl/renew", ""},
      {"DELETE", "/api/domains/lock.test", ""},
  };
  for (const auto& ch : changes) {
    // The renewal too must answer 409, although no certificate is recorded for the site yet and it
    // would otherwise get a 400 for that. The running job is therefore checked before the state of
    // the certificate.
    auto r = c->request(ch.method, ch.path, ch.body, {});
    EXPECT_EQ(r.status, 409) << ch.path << " " << r.body;
    EXPECT_EQ(testenv::ErrorOf(r), busy) << ch.path;
  }
  // Creating the stored name again is still a plain duplicate.
  auto again = c->post("/api/domains", R"({"domain":"lock.test","php":"8.2"})");
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(testenv::ErrorOf(again), "Domain ist bereits angelegt");
  ASSERT_TRUE(testenv::WaitLogged(p, "SSL-Zertifikat für lock.test ausgestellt"));
  // Two of the refused changes asked for 8.3. The pool file still naming 8.2 shows that none of
  // them reached the server, not just that the replies said no.
  EXPECT_EQ(lastPoolVersion(p, "lock.test"), "8.2");
  auto php = c->post("/api/domains/lock.test/php", R"({"php":"8.3"})");
  ASSERT_EQ(php.status, 200) << php.body;
  EXPECT_EQ(testenv::StoredSite(p, "lock.test").PHP, "8.3");
  EXPECT_EQ(lastPoolVersion(p, "lock.test"), "8.3");
  // The PHP change writes the site's record again and must carry along what the job stored in it.
  EXPECT_TRUE(testenv::StoredSite(p, "lock.test").SSL);

  // Short changes of one site wait for each other instead of failing.
  std::vector<long> statuses(4);
  // The results are sized before any thread starts and each thread writes only its own element, so
  // no lock is needed. They are read after all joins. Each thread logs in for itself and shares no
  // client.
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] {
      auto own = p.loggedIn();
      // Threads 0 and 2 ask for 8.3, threads 1 and 3 for 8.2, so neighbouring requests pull in
      // different directions.
      statuses[i] = own->post("/api/domains/lock.test/php", i % 2 ? R"({"php":"8.2"})" : R"({"php":"8.3"})").status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 4);
  // Which thread comes last is open, so no fixed version can be expected. What must hold is that
  // server and store agree: if two changes overlapped, one could win in the pool file and the
  // other in the store.
  EXPECT_EQ(lastPoolVersion(p, "lock.test"), testenv::StoredSite(p, "lock.test").PHP);
}

TEST(CertsE2E, AJobWhoseEndIsNeverSeenFreesTheSite) {
  PanelProcess p;
  auto c = p.loggedIn();
  testenv::CreateSite(*c, R"({"domain":"fort.test","php":"8.2"})");
  ASSERT_EQ(c->post("/api/domains/fort.test/ssl", R"({"email":"a@fort.de"})").status, 202);
  p.stopAgent();  // before the watcher's first poll: it gives up without an outcome
  // Long enough for the watcher to poll, find no agent and let go of the site. A shorter wait
  // could still meet the lock and get 409.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto php = c->post("/api/domains/fort.test/php", R"({"php":"8.3"})");
  // The status tells the two cases apart: 409 would mean the site is still held by the job, 400
  // means the change got past that and failed at the stopped agent.
  EXPECT_EQ(php.status, 400) << "the site is free again, only the agent is gone: " << php.body;
  EXPECT_NE(testenv::ErrorOf(php), "");
  // An unknown outcome must not be recorded as success, neither in the site's record nor in the
  // log.
  EXPECT_FALSE(testenv::StoredSite(p, "fort.test").SSL);
  EXPECT_EQ(0u, testenv::LoggedCount(p, "SSL-Zertifikat für fort.test ausgestellt"));
}

// Switching www on for a site with a certificate that lacks that name takes two steps: the
// settings are saved with www still off and a job widens the certificate, then the job's success
// switches www on. Going live earlier would serve a name the certificate does not cover. The same
// path is taken from the settings and from the redirects.
TEST(CertsE2E, WWWGoesLiveWithTheWidenedCertificate) {
  PanelProcess p;
  auto c = p.loggedIn();
  testenv::CreateSite(*c, R"({"domain":"breit.test","php":"8.2"})");
  testenv::CreateSite(*c, R"({"domain":"weit.test","php":"8.2"})");
  // Marks both sites as having a certificate without running a job for it. The address is needed
  // because the widening takes it from the store, not from the request.
  p.editStore([](store::Data& d) {
    for (auto& s : d.Domains) s.SSL = true;
    d.Settings["acme_email"] = "ops@breit.de";
  });
  c = p.loggedIn();

  auto saved = c->post("/api/domains/breit.test/settings", R"({"php":"8.2","www":true,"docroot":"public"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(saved.body.find("\"ssl_job\":\""), std::string::npos) << saved.body;
  EXPECT_NE(saved.body.find("\"www\":false"), std::string::npos) << "not before the certificate covers it";
  // Must be read before the wait below, since the finished job sets this flag.
  EXPECT_FALSE(testenv::StoredSite(p, "breit.test").WWW);
  EXPECT_LE(1u, testenv::LoggedCount(p, "Einstellungen von breit.test gespeichert"));
  ASSERT_TRUE(testenv::WaitLogged(p, "SSL-Zertifikat für breit.test erweitert"));
  EXPECT_TRUE(testenv::StoredSite(p, "breit.test").WWW);
  // Widening adds a name but forces no renewal, unlike the renewal route.
  EXPECT_NE(p.agent().logText().find("--cert-name breit.test --keep-until-expiring --expand -d breit.test -d "
                                     "www.breit.test"),
            std::string::npos);

  // The www redirect switches www on too, and goes live with it.
  auto canon = c->post("/api/domains/weit.test/redirects", R"({"https_redirect":true,"hsts":true,"canonical":"www"})");
  ASSERT_EQ(canon.status, 200) << canon.body;
  EXPECT_NE(canon.body.find("\"ssl_job\":\""), std::string::npos) << canon.body;
  // The redirect target is held back along with www: sending visitors to www before the
  // certificate covers it would give them certificate errors.
  EXPECT_EQ(testenv::StoredSite(p, "weit.test").Canonical, "");
  EXPECT_LE(1u, testenv::LoggedCount(p, "Weiterleitungen von weit.test gespeichert"));
  ASSERT_TRUE(testenv::WaitLogged(p, "SSL-Zertifikat für weit.test erweitert"));
  EXPECT_EQ(testenv::StoredSite(p, "weit.test").Canonical, "www");
  EXPECT_TRUE(testenv::StoredSite(p, "weit.test").WWW);

  // Without a stored address the widening cannot start: www stays off.
  p.editStore([](store::Data& d) {
    d.Settings.erase("acme_email");
    // The job above left www on for breit.test, which sorts before weit.test and so is the first
    // entry. It has to be off again, or the request below would not be switching anything on.
    d.Domains[0].WWW = false;
  });
  c = p.loggedIn();
  auto noMail = c->post("/api/domains/breit.test/settings", R"({"php":"8.2","www":true})");
  // The other settings are saved even though the widening cannot start, so the request succeeds
  // and the reason travels in ssl_error instead of an error status.
  ASSERT_EQ(noMail.status, 200) << noMail.body;
  EXPECT_NE(noMail.body.find("\"ssl_error\":\"keine E-Mail-Adresse für Let's Encrypt hinterlegt – SSL bitte einmal "
                             "neu ausstellen\""),
            std::string::npos)
      << noMail.body;
  EXPECT_FALSE(testenv::StoredSite(p, "breit.test").WWW);
}

TEST(CertsE2E, WWWOutsideAParentsWildcardIsRefused) {
  PanelProcess p;
  auto c = p.loggedIn();
  testenv::CreateSite(*c, R"({"domain":"dach.test","php":"8.2"})");
  p.editStore([](store::Data& d) { d.Domains[0].SSL = d.Domains[0].Wildcard = true; });
  c = p.loggedIn();
  const std::string refusal =
      "Das Wildcard-Zertifikat *.dach.test deckt www.blog.dach.test nicht ab – www ist für diese Subdomain nicht "
      "möglich";
  auto withWWW = c->post("/api/domains", R"({"domain":"blog.dach.test","php":"8.2","www":true})");
  EXPECT_EQ(withWWW.status, 400);
  EXPECT_EQ(testenv::ErrorOf(withWWW), refusal);
  // The refused creation must leave nothing behind, otherwise creating the site again without www
  // would fail as a duplicate.
  EXPECT_EQ(p.stored().Domains.size(), 1u);
  testenv::CreateSite(*c, R"({"domain":"blog.dach.test","php":"8.2"})");
  // Asserted rather than expected, because the refusals below only apply while the site uses the
  // parent's certificate.
  ASSERT_EQ(testenv::StoredSite(p, "blog.dach.test").CertName, "dach.test");

  // Taken after the last creation and before the refused requests, so that any agent call they
  // cause shows up as a difference.
  const std::string agentLog = p.agent().logText();
  auto settings = c->post("/api/domains/blog.dach.test/settings", R"({"php":"8.2","www":true})");
  EXPECT_EQ(settings.status, 400);
  EXPECT_EQ(testenv::ErrorOf(settings), refusal);
  // Even the redirect away from www is refused: a browser calling https on the www name checks the
  // certificate before it sees any redirect.
  auto canon = c->post("/api/domains/blog.dach.test/redirects", R"({"https_redirect":true,"canonical":"nonwww"})");
  EXPECT_EQ(canon.status, 400);
  EXPECT_EQ(testenv::ErrorOf(canon), refusal);
  EXPECT_FALSE(testenv::StoredSite(p, "blog.dach.test").WWW);
  EXPECT_EQ(p.agent().logText(), agentLog) << "refused before any agent call";

  // The wildcard site itself: *.dach.test covers www.dach.test.
  auto own = c->post("/api/domains/dach.test/settings", R"({"php":"8.2","www":true})");
  ASSERT_EQ(own.status, 200) << own.body;
  // No job is needed, as the existing certificate already covers the name, so www is live as soon
  // as the reply is back.
  EXPECT_EQ(own.body.find("ssl_job"), std::string::npos);
  EXPECT_TRUE(testenv::StoredSite(p, "dach.test").WWW);
}

// The web side out of test mode asks a name server of the test's own; the
// agent stays in test mode.
class CertDNSCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testenv::DnsZone::available()) return;
    // The four cases of the test below: gut.test points here with both names, halb.test lacks its
    // www entry, fremd.test points elsewhere, and fehlt.test is left out on purpose so that it has
    // no entry at all.
    zone_ = new testenv::DnsZone({"gut.test,203.0.113.10", "www.gut.test,203.0.113.10", "halb.test,203.0.113.10",
                                  "fremd.test,198.51.100.4"});
  }
  static void TearDownTestSuite() {
    delete zone_;
    zone_ = nullptr;
  }
  void SetUp() override {
    // A missing dnsmasq skips the test, while one that is installed but did not start is a failure
    // and shows its log.
    if (!zone_) GTEST_SKIP() << "dnsmasq is not installed";
    ASSERT_TRUE(zone_->running()) << zone_->log();
  }
  // Shared by the whole suite, which creates and deletes it. Null means that no name server could
  // be started on this machine.
  static testenv::DnsZone* zone_;
};
testenv::DnsZone* CertDNSCheck::zone_ = nullptr;

TEST_F(CertDNSCheck, NamesThatDoNotPointHereAreRefusedBeforeTheAgent) {
  PanelProcess p({"PANEL_PUBLIC_IPS=203.0.113.10"}, {"PANEL_DRYRUN=0", "PANEL_TEST_RESOLVER=" + zone_->address()});
  ::setenv("PANEL_PUBLIC_IPS", "203.0.113.10", 1);
  // The messages list the server's addresses, so the expected text is built by the same function
  // under the same setting. The variable is set only around this call, so that other tests in this
  // process do not see it.
  const std::string addresses = base::Join(hostweb::serverIPs(), ", ");
  ::unsetenv("PANEL_PUBLIC_IPS");
  auto c = p.loggedIn();
  for (const char* body : {R"({"domain":"gut.test","php":"8.2","www":true})",
                           R"({"domain":"halb.test","php":"8.2","www":true})",
                           R"({"domain":"fremd.test","php":"8.2"})", R"({"domain":"fehlt.test","php":"8.2"})"}) {
    // Creating a site does not depend on its DNS. Only asking for a certificate does, so all four
    // must succeed here.
    testenv::CreateSite(*c, body);
  }
  // The texts differ by what the user can do: for a bare name the DNS entry has to be set, for a
  // missing www entry switching www off is offered as well. For halb.test the message names the
  // www host, as the bare name is in order.
  struct Case {
    std::string name, error;
  } cases[] = {
      {"fehlt.test", "fehlt.test: kein DNS-Eintrag vorhanden – Let's Encrypt würde den Antrag ablehnen. DNS (A/AAAA) "
                     "auf " + addresses + " setzen und erneut versuchen."},
      {"fremd.test", "fremd.test: zeigt auf einen anderen Server – Let's Encrypt würde den Antrag ablehnen. DNS "
                     "(A/AAAA) auf " + addresses + " setzen und erneut versuchen."},
      {"halb.test", "www.halb.test: kein DNS-Eintrag vorhanden – entweder den www-Eintrag im DNS setzen oder auf der "
                    "Domain-Seite „auch www“ abschalten."},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = c->post("/api/domains/" + cs.name + "/ssl", R"({"email":"a@b.de"})");
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(testenv::ErrorOf(r), cs.error);
  }
  EXPECT_EQ(testenv::Occurrences(p.agent().logText(), "certbot"), 0u);
  // A request refused for its DNS must not leave its address behind for later renewals.
  EXPECT_EQ(p.stored().Settings.count("acme_email"), 0u);

  // Pointing here, or asked to try anyway: the issue starts.
  ASSERT_EQ(c->post("/api/domains/gut.test/ssl", R"({"email":"a@gut.de"})").status, 202);
  ASSERT_TRUE(testenv::WaitLogged(p, "SSL-Zertifikat für gut.test ausgestellt"));
  // The same site was refused above without force, so only the flag can make the difference: it
  // skips the DNS check and the job starts.
  ASSERT_EQ(c->post("/api/domains/fehlt.test/ssl", R"({"email":"a@gut.de","force":true})").status, 202);
  ASSERT_TRUE(testenv::WaitLogged(p, "SSL-Zertifikat für fehlt.test ausgestellt"));
}

}  // namespace
