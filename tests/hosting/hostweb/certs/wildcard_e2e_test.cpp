// The wildcard routes against the real web server and agent in test mode
// (where a stored key is never tried and certbot only logs): provider keys,
// a site's wildcard certificate and its outcome in the store, and a
// subdomain switched to its parent's certificate.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/panel_process.h"
#include "support/stored_outcome.h"

namespace {

using testenv::PanelProcess;

// Follows one key through its life: stored, shown masked, and removed by sending an empty one. In
// between come bad requests that must change nothing and log nothing.
TEST(WildcardE2E, ProviderKeysAreShownMaskedAndLogged) {
  PanelProcess p;
  auto c = p.loggedIn();
  auto none = c->get("/api/dnsapi");
  ASSERT_EQ(none.status, 200);
  // As the agent wrote it, its members in the agent's order.
  EXPECT_EQ(none.body, R"({"names":{"cloudflare":"Cloudflare","ionos":"IONOS"},"set":{},"domains":{}})");
  EXPECT_EQ(none.header("content-type"), "application/json");

  auto stored = c->post("/api/dnsapi", R"({"provider":"ionos","key":" abcdefghijklmnopqrstuvwxyz "})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.body, R"({"ok":true,"zones":["beispiel.de"]})");
  EXPECT_EQ(testenv::LoggedCount(p, "DNS-API ionos eingerichtet"), 1u);
  auto shown = c->get("/api/dnsapi");
  // The key was sent with a blank on each side. The mask shows the first and last four characters,
  // and "abcd…wxyz" rather than " abc…xyz " proves that the blanks were cut off before storing.
  EXPECT_EQ(shown.body, R"({"names":{"cloudflare":"Cloudflare","ionos":"IONOS"},)"
                        R"("set":{"ionos":"abcd…wxyz"},"domains":{}})");
  EXPECT_EQ(shown.body.find("efghijklmnopqrstuv"), std::string::npos);

  // Blanks only reach the agent unchanged and fail there; nothing is logged.
  auto blanks = c->post("/api/dnsapi", R"({"provider":"ionos","key":"   "})");
  // An empty key means removal, so blanks must not be trimmed down to one on the way: a slip of
  // the keyboard would then delete the stored key.
  EXPECT_EQ(blanks.status, 400);
  EXPECT_EQ(testenv::ErrorOf(blanks), "der API-Schlüssel sieht nicht richtig aus");
  // Providers are matched by their lower-case id. "IONOS" is only the name shown to the user, and
  // even a removal is refused for it.
  auto unknown = c->post("/api/dnsapi", R"({"provider":"IONOS","key":""})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(testenv::ErrorOf(unknown), "unbekannter DNS-Anbieter");
  auto broken = c->post("/api/dnsapi", R"({"provider":1})");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(testenv::ErrorOf(broken), "ungültige Anfrage");
  EXPECT_EQ(testenv::LoggedCount(p, "DNS-API IONOS entfernt"), 0u);

  auto removed = c->post("/api/dnsapi", R"({"provider":"ionos","key":""})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"ok":true})");
  EXPECT_EQ(testenv::LoggedCount(p, "DNS-API ionos entfernt"), 1u);
  // Compared with the very first reply, so nothing of the key may remain in the list.
  EXPECT_EQ(c->get("/api/dnsapi").body, none.body);

  // Behind the login like every other route.
  EXPECT_EQ(p.client()->get("/api/dnsapi").status, 401);
  EXPECT_EQ(p.client()->post("/api/dnsapi", R"({"provider":"ionos","key":""})").status, 401);
}

// Takes one site from refused requests through a failed job to an issued certificate and its
// renewal. The failed job comes before a key is stored, so the checks after it show that a failure
// leaves no trace in the site's record.
TEST(WildcardE2E, WildcardJobAndItsOutcome) {
  PanelProcess p;
  auto c = p.loggedIn();
  testenv::CreateSite(*c, R"({"domain":"haupt.test","php":"8.2"})");
  EXPECT_EQ(c->post("/api/domains/weg.test/ssl/wildcard", R"({"provider":"ionos"})").status, 404);
  // The provider is asked for before the address.
  auto noProvider = c->post("/api/domains/haupt.test/ssl/wildcard", R"({"provider":"","email":""})");
  EXPECT_EQ(noProvider.status, 400);
  EXPECT_EQ(testenv::ErrorOf(noProvider), "bitte den DNS-Anbieter wählen");
  auto noMail = c->post("/api/domains/haupt.test/ssl/wildcard", R"({"provider":"ionos"})");
  EXPECT_EQ(noMail.status, 400);
  EXPECT_EQ(testenv::ErrorOf(noMail), "E-Mail-Adresse für Let's Encrypt fehlt");
  auto broken = c->post("/api/domains/haupt.test/ssl/wildcard", R"({"provider":["ionos"]})");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(testenv::ErrorOf(broken), "ungültige Anfrage");
  auto badMail = c->post("/api/domains/haupt.test/ssl/wildcard", R"({"provider":"ionos","email":"a@b"})");
  EXPECT_EQ(badMail.status, 400);
  EXPECT_EQ(testenv::ErrorOf(badMail), "ungültige E-Mail-Adresse");

  // Without a stored key the job fails; the record stays as it was.
  auto noKey = c->post("/api/domains/haupt.test/ssl/wildcard", R"({"provider":"ionos","email":"ops@haupt.de"})");
  // Accepted although no key is stored: only the job finds out, so the reason appears in the log
  // and not in this reply.
  ASSERT_EQ(noKey.status, 202) << noKey.body;
  ASSERT_TRUE(testenv::WaitLogged(p, "Wildcard-Zertifikat für haupt.test fehlgeschlagen: bitte zuerst den "
                                     "DNS-Anbieter mit API-Schlüssel einrichten"));
  EXPECT_FALSE(testenv::StoredSite(p, "haupt.test").SSL);
  // Here the address is kept only once a certificate was issued, whereas the plain certificate
  // route has it stored as soon as it answers.
  EXPECT_EQ(p.stored().Settings.count("acme_email"), 0u);

  ASSERT_EQ(c->post("/api/dnsapi", R"({"provider":"cloudflare","key":"cf-token-0123456789abcdef"})").status, 200);
  auto issued = c->post("/api/domains/haupt.test/ssl/wildcard", R"({"provider":"cloudflare","email":"ops@haupt.de"})");
  ASSERT_EQ(issued.status, 202) << issued.body;
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the body begins with this text.
  EXPECT_EQ(issued.body.rfind("{\"job\":\"", 0), 0u) << issued.body;
  ASSERT_TRUE(testenv::WaitLogged(p, "Wildcard-Zertifikat für *.haupt.test ausgestellt"));
  const store::Domain s = testenv::StoredSite(p, "haupt.test");
  EXPECT_TRUE(s.SSL);
  EXPECT_TRUE(s.Wildcard);
  // Empty because the site holds the certificate itself. The field is filled only for a site that
  // uses its parent's.
  EXPECT_EQ(s.CertName, "");
  EXPECT_FALSE(s.SSLDate.IsZero());
  EXPECT_EQ(p.stored().Settings["acme_email"], "ops@haupt.de");
  // The provider is remembered for each site, which lets the renewal below run without naming one.
  EXPECT_NE(c->get("/api/dnsapi").body.find(R"("domains":{"haupt.test":"cloudflare"})"), std::string::npos);
  const std::string agentLog = p.agent().logText();
  EXPECT_NE(agentLog.find("-m ops@haupt.de --manual-auth-hook "), std::string::npos) << agentLog;

  // A renewal takes the stored address and the remembered provider.
  auto renewed = c->post("/api/domains/haupt.test/ssl/renew", "");
  ASSERT_EQ(renewed.status, 202) << renewed.body;
  // Issue and renewal log the same line, so waiting for its presence would return at once on the
  // first one. This waits for the second, for up to 200 × 50 ms = 10 seconds. Running out of time
  // is caught by the count below.
  for (int i = 0; i < 200 && testenv::LoggedCount(p, "Wildcard-Zertifikat für *.haupt.test ausgestellt") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(testenv::LoggedCount(p, "Wildcard-Zertifikat für *.haupt.test ausgestellt"), 2u);
  EXPECT_NE(p.agent().logText().find("--force-renewal --expand -d haupt.test -d *.haupt.test"), std::string::npos);
}

// A subdomain may take over a certificate only from a site exactly one label above it that has
// both SSL and wildcard set. The store edits add these one at a time to show that neither the flag
// alone nor a greater distance is enough.
TEST(WildcardE2E, SubdomainTakesItsParentsCertificate) {
  PanelProcess p;
  auto c = p.loggedIn();
  testenv::CreateSite(*c, R"({"domain":"haupt.test","php":"8.2"})");
  testenv::CreateSite(*c, R"({"domain":"shop.haupt.test","php":"8.2"})");
  testenv::CreateSite(*c, R"({"domain":"a.shop.haupt.test","php":"8.2"})");
  EXPECT_EQ(c->post("/api/domains/weg.test/ssl/parent", "{}").status, 404);

  // A parent with wildcard but without ssl does not count.
  p.editStore([](store::Data& d) { d.Domains[static_cast<size_t>(d.FindDomain("haupt.test"))].Wildcard = true; });
  c = p.loggedIn();
  const std::string before = p.agent().logText();
  auto none = c->post("/api/domains/shop.haupt.test/ssl/parent", "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(testenv::ErrorOf(none), "keine Hauptdomain mit Wildcard-Zertifikat gefunden");
  EXPECT_EQ(p.agent().logText(), before) << "nothing is sent to the agent";

  p.editStore([](store::Data& d) { d.Domains[static_cast<size_t>(d.FindDomain("haupt.test"))].SSL = true; });
  c = p.loggedIn();
  // *.haupt.test covers one label only. The site directly above, shop.haupt.test, has no wildcard
  // certificate of its own to offer.
  auto two = c->post("/api/domains/a.shop.haupt.test/ssl/parent", "{}");
  EXPECT_EQ(two.status, 400) << "two labels below the parent";
  EXPECT_EQ(testenv::ErrorOf(two), "keine Hauptdomain mit Wildcard-Zertifikat gefunden");

  auto taken = c->post("/api/domains/shop.haupt.test/ssl/parent", "");
  // Nothing has to be issued, so this answers 200 without a job and the store can be read straight
  // away.
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.body, "{\"cert\":\"haupt.test\"}\n");
  const store::Domain s = testenv::StoredSite(p, "shop.haupt.test");
  EXPECT_TRUE(s.SSL);
  EXPECT_EQ(s.CertName, "haupt.test");
  // The wildcard flag belongs to the site that holds the certificate. Set here, it would make this
  // subdomain look like a possible parent itself.
  EXPECT_FALSE(s.Wildcard);
  EXPECT_FALSE(s.SSLDate.IsZero());
  EXPECT_EQ(testenv::LoggedCount(p, "shop.haupt.test nutzt das Wildcard-Zertifikat von haupt.test"), 1u);

  // A new subdomain gets the parent's certificate at once.
  testenv::CreateSite(*c, R"({"domain":"blog.haupt.test","php":"8.2"})");
  EXPECT_EQ(testenv::StoredSite(p, "blog.haupt.test").CertName, "haupt.test");
}

}  // namespace
