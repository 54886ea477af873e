// The provider requests: what goes out, how answers become errors, and that
// the key never leaves over plain HTTP to another machine or along a
// redirect.
#include "hosting/hostagent/dns/api_request.h"

#include <gtest/gtest.h>

#include "support/fake_dns_provider.h"

namespace {

namespace json = base::json;
using hostagent::apiDo;
using testenv::FakeDNSProvider;

// An answer without extra headers.
FakeDNSProvider::Reply reply(int status, std::string body) { return {status, std::move(body), {}}; }

TEST(APIRequest, SendsJSONWithTheCallersHeadersOverOurs) {
  FakeDNSProvider server(FakeDNSProvider::Kind::IONOS, "k", {});
  server.answerAll(reply(201, R"({"id":"r1"})"));
  auto got = apiDo("POST", server.baseURL() + "/dns/v1/zones/z1/records",
                   {{"X-API-Key", "geheim"}, {"accept", "application/vnd.x+json"}},
                   json::Raw(R"([{"name":"a"}])"));
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.value, R"({"id":"r1"})");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/dns/v1/zones/z1/records");
  EXPECT_EQ(req.body, R"([{"name":"a"}])");
  EXPECT_EQ(req.headers.at("x-api-key"), "geheim");
  // The caller wrote the header name in lower case and it still replaces the default, so names
  // must be compared without regard to case.
  EXPECT_EQ(req.headers.at("accept"), "application/vnd.x+json");
  EXPECT_EQ(req.headers.at("content-type"), "application/json");

  // Without a body: no Content-Type, our Accept, and the method as asked.
  server.clearRequests();
  server.answerAll(reply(200, ""));
  auto deleted = apiDo("DELETE", server.baseURL() + "/x", {});
  ASSERT_FALSE(deleted.err) << deleted.err.text();
  EXPECT_EQ(deleted.value, "");
  // at throws if nothing was sent, which fails the test instead of reading past the end.
  const auto del = server.requests().at(0);
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(del.headers.count("content-type"), 0u);
  EXPECT_EQ(del.headers.at("accept"), "application/json");
}

TEST(APIRequest, AnswersBecomeErrors) {
  FakeDNSProvider server(FakeDNSProvider::Kind::IONOS, "k", {});
  // Trimming comes before cutting to 200 bytes. Cut first, the two leading spaces would use up
  // room and leave 198 letters.
  const std::string long1000 = "  " + std::string(600, 'a') + std::string(400, 'b') + "\n";
  // 401 and 403 share one fixed message and their body is ignored, whereas other failures quote
  // the trimmed body. 300 shows that anything from there on is an error, and that an empty body
  // leaves the text ending in a space.
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {500, long1000, "HTTP 500: " + std::string(200, 'a')},
      {404, "  {\"message\":\"weg\"}\n", "HTTP 404: {\"message\":\"weg\"}"},
      {401, "", "API-Schlüssel abgelehnt (keine Berechtigung)"},
      {403, "{\"errors\":[{\"message\":\"whatever it says\"}]}", "API-Schlüssel abgelehnt (keine Berechtigung)"},
      {300, "", "HTTP 300: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.answerAll(reply(c.status, c.body));
    auto got = apiDo("GET", server.baseURL() + "/dns/v1/zones", {});
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.text(), c.error);
  }

  // A successful answer that is no JSON of the expected shape.
  server.answerAll(reply(200, "<html>"));
  std::vector<std::string> out;
  EXPECT_TRUE(hostagent::apiDoInto("GET", server.baseURL() + "/z", {}, out));
  // An empty successful answer is no parse error. The target keeps what it held, so a caller must
  // not take old content for a fresh answer.
  server.answerAll(reply(200, ""));
  out = {"unverändert"};
  EXPECT_FALSE(hostagent::apiDoInto("GET", server.baseURL() + "/z", {}, out));
  EXPECT_EQ(out, std::vector<std::string>{"unverändert"});

  // At most 4 MiB of an answer are read.
  server.answerAll(reply(200, std::string(5 << 20, 'x')));
  // The body has 5 MiB and is cut to 4194304 bytes without an error, so a caller has to expect a
  // truncated answer.
  auto big = apiDo("GET", server.baseURL() + "/z", {});
  ASSERT_FALSE(big.err) << big.err.text();
  EXPECT_EQ(big.value.size(), 4u << 20);
}

TEST(APIRequest, NeverFollowsARedirectWithTheKey) {
  FakeDNSProvider elsewhere(FakeDNSProvider::Kind::IONOS, "k", {});
  FakeDNSProvider server(FakeDNSProvider::Kind::IONOS, "k", {});
  server.answerAll(FakeDNSProvider::Reply{302, "moved", {{"Location", elsewhere.baseURL() + "/dns/v1/zones"}}});
  auto got = apiDo("GET", server.baseURL() + "/dns/v1/zones", {{"X-API-Key", "geheim"}});
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.text(), "HTTP 302: moved");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(APIRequest, PlainHTTPOnlyToLoopback) {
  struct Case {
    const char* url;
    bool safe;
  } cases[] = {
      {"https://api.hosting.ionos.com/dns/v1/zones", true},
      {"HTTPS://api.cloudflare.com/client/v4/zones", true},
      {"http://127.0.0.1:9/x", true},
      {"http://127.1.2.3/x", true},
      {"http://[::1]:9/x", true},
      {"http://api.hosting.ionos.com/dns/v1/zones", false},
      {"http://localhost:9/x", false},
      {"http://10.0.0.1/x", false},
      {"http://127.0.0.1@192.0.2.1/x", false},
      {"http://127.0.0.1.example.org/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/kovra/dns-api.json", false},
      {"api.cloudflare.com/client", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(hostagent::keySafeURL(c.url), c.safe);
    if (!c.safe) {
      auto got = apiDo("GET", c.url, {{"X-API-Key", "geheim"}});
      ASSERT_TRUE(got.err);
      // The exact text shows that the address rule stopped the call, and not a connection that
      // happened to fail.
      EXPECT_EQ(got.err.text(), std::string("nur HTTPS-Adressen erlaubt: ") + c.url);
    }
  }
}

TEST(APIRequest, TransportFailuresPassOn) {
  // A loopback address passes the address rule, so the call gets as far as connecting. The test
  // relies on nothing listening on port 9.
  auto got = apiDo("GET", "http://127.0.0.1:9/dns/v1/zones", {});
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err.text().find("127.0.0.1"), std::string::npos) << got.err.text();
}

}  // namespace
