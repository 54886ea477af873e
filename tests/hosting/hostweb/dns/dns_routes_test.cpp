// GET /api/dns/check: which names reach the check and in what form, the
// replies for refused and checked names, and that the route sits behind the
// session guard.
#include "hosting/hostweb/dns/dns_routes.h"

#include <gtest/gtest.h>

#include "base/times.h"
#include "store/store.h"
#include "support/testenv.h"
#include "web/router.h"
#include "web/server.h"

namespace hostweb {
namespace {

// Keeps what a handler sent.
class CapturingSink : public web::ResponseSink {
 public:
  base::Error start(int s, const web::Headers& h, int64_t) override {
    status = s;
    headers = h;
    return {};
  }
  base::Error body(std::string_view data) override {
    // Appends instead of assigning, so a body that arrives in several pieces is compared as one
    // text.
    text.append(data);
    return {};
  }
  base::Error finish() override { return {}; }

  // Stays 0 until start is called, so a handler that never answers cannot pass for a 200 or a 400.
  int status = 0;
  web::Headers headers;
  std::string text;
};

struct DNSReply {
  int status;
  web::Headers headers;
  std::string body;
};

// Runs one GET straight through the handler, without router or session, and returns what the sink
// caught. The query is passed on still percent-encoded, so decoding it is part of what the tests
// cover.
DNSReply call(const web::Handler& h, const std::string& query) {
  web::Request r;
  r.method = "GET";
  r.path = "/api/dns/check";
  r.rawPath = r.path;
  r.rawQuery = query;
  // The question mark is added only with a query: an empty one gives the bare path as target.
  r.target = r.path + (query.empty() ? "" : "?" + query);
  CapturingSink sink;
  web::Response w(&sink);
  h(r, w);
  (void)w.finish();
  // The sink lives on this stack frame, so status, headers and text are copied into the reply.
  return {sink.status, sink.headers, sink.text};
}

// Stands in for the real check and remembers the names it was given.
struct FakeCheck {
  std::vector<std::string> asked;
  // The returned function holds a pointer to this object, so the FakeCheck must outlive each
  // handler built from it and must not be moved in between.
  std::function<DNSCheck(const std::string&)> fn() {
    return [this](const std::string& name) {
      asked.push_back(name);
      DNSCheck c;
      c.ServerIPs = {"203.0.113.10"};
      // Both verdicts come from the real judge with made-up lookups: the domain is found at the
      // server's own address and passes, while the www name has no record and fails. The total
      // follows the domain alone, so it is true although www failed.
      c.Domain = judge(name, Addresses{LookupStatus::Found, {"203.0.113.10"}}, {"203.0.113.10"});
      c.WWW = judge("www." + name, Addresses{LookupStatus::NoRecord, {}}, {"203.0.113.10"});
      c.OK = c.Domain.OK;
      return c;
    };
  }
};

TEST(DNSCheckRoute, RefusesWhatIsNoSiteName) {
  // Each entry breaks the name in one way, some only after decoding: %3A%2F%2F becomes "://",
  // %C3%B6 is an "ö" in UTF-8, and %0A is a line break inside the name, where trimming the ends
  // cannot remove it.
  const char* queries[] = {"",
                           "domain=",
                           "other=example.com",
                           "domain=localhost",
                           "domain=exa_mple.com",
                           "domain=-shop.example.com",
                           "domain=shop..example.com",
                           "domain=shop.example.com.",
                           "domain=shop.example.123",
                           "domain=http%3A%2F%2Fshop.example.com",
                           "domain=shop%0A.example.com",
                           "domain=sh%C3%B6p.example.com"};
  // One fake serves all the queries, so a single look at its list after the loop shows that no
  // refused name reached the check.
  FakeCheck check;
  auto h = dnsCheckHandler(check.fn());
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    DNSReply rep = call(h, q);
    EXPECT_EQ(rep.status, 400);
    EXPECT_EQ(rep.body, "{\"error\":\"ungültiger Domainname\"}\n");
    EXPECT_EQ(rep.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(rep.headers.get("Cache-Control"), "no-store");
  }
  EXPECT_TRUE(check.asked.empty());
}

TEST(DNSCheckRoute, ChecksTheTrimmedLowerCaseName) {
  // %20, %09, %0A, %0D and a plus sign all decode to white space, which is cut from both ends
  // before the name is lowered. With two domain parameters the first one counts.
  const std::pair<const char*, const char*> cases[] = {
      {"domain=shop.example.com", "shop.example.com"},
      {"domain=%20Shop.EXAMPLE.com%09", "shop.example.com"},
      {"domain=+www.example.de+", "www.example.de"},
      {"domain=%0Ashop.example.com%0D%0A", "shop.example.com"},
      {"domain=xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
      {"domain=first.example.com&domain=second.example.com", "first.example.com"},
  };
  for (const auto& [query, name] : cases) {
    SCOPED_TRACE(query);
    // A new fake for each case, so the list must hold exactly this one name.
    FakeCheck check;
    DNSReply rep = call(dnsCheckHandler(check.fn()), query);
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(check.asked, std::vector<std::string>{name});
    EXPECT_EQ(rep.headers.get("Cache-Control"), "no-store");
  }
}

TEST(DNSCheckRoute, AnswersTheCheckAsJSON) {
  FakeCheck check;
  DNSReply rep = call(dnsCheckHandler(check.fn()), "domain=shop.example.com");
  EXPECT_EQ(rep.status, 200);
  // Compared byte for byte, so key order and the final line break count too. A passing name
  // carries no "error" key, and a name without addresses still has "ips" as an empty list.
  EXPECT_EQ(rep.body,
            R"({"server_ips":["203.0.113.10"],"domain":{"name":"shop.example.com","ips":["203.0.113.10"],"ok":true},)"
            R"("www":{"name":"www.shop.example.com","ips":[],"ok":false,"error":"kein DNS-Eintrag vorhanden"},)"
            R"("ok":true})"
            "\n");
}

TEST(DNSCheckRoute, RegisteredBehindTheSessionGuard) {
  testenv::TempDir dir;
  auto opened = store::Store::Open(dir.path());
  ASSERT_FALSE(opened.err) << opened.err.text();
  store::Store& st = *opened.value;
  const std::string token = web::newToken();
  // The store keeps the session under a key derived from the token, while the cookie sent further
  // down carries the token itself.
  ASSERT_FALSE(st.Update([&](store::Data& d) {
    d.Sessions[web::sessionKey(token)] = store::Session{"admin", base::Time::Now().Add(std::chrono::hours(1))};
    return base::Error();
  }));
  web::Server server(st, web::Product{});
  web::Router router;
  dnsRoutes(server, router);

  // Goes through the router, unlike call above, so the guard put around the handler at
  // registration takes part.
  auto serve = [&](const std::string& cookie) {
    web::Request r;
    r.method = "GET";
    r.target = "/api/dns/check?domain=localhost";
    r.path = r.rawPath = "/api/dns/check";
    r.rawQuery = "domain=localhost";
    if (!cookie.empty()) r.headers.set("Cookie", cookie);
    CapturingSink sink;
    web::Response w(&sink);
    router.serve(r, w);
    return DNSReply{sink.status, sink.headers, sink.text};
  };
  DNSReply anonymous = serve("");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "{\"error\":\"nicht angemeldet\"}\n");
  // A newly made token that was never stored: the cookie is present but matches no session, which
  // is answered with a different text than a missing cookie.
  DNSReply stale = serve(web::cookieName() + "=" + web::newToken());
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.body, "{\"error\":\"Sitzung abgelaufen\"}\n");
  // Logged in, the handler answers (a refused name, so nothing leaves the machine).
  DNSReply loggedIn = serve(web::cookieName() + "=" + token);
  EXPECT_EQ(loggedIn.status, 400);
  EXPECT_EQ(loggedIn.body, "{\"error\":\"ungültiger Domainname\"}\n");
}

}  // namespace
}  // namespace hostweb
