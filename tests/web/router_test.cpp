#include "web/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/response_recorder.h"

namespace {

using testenv::MakeRequest;
using testenv::ResponseRecorder;

web::Handler answer(std::string text) {
  return [text](web::Request&, web::Response& w) { (void)w.write(text); };
}

struct Served {
  ResponseRecorder rec;
  web::Request req;
};

std::unique_ptr<Served> serve(const web::Router& router, const std::string& method, const std::string& target) {
  auto s = std::make_unique<Served>();
  s->req = MakeRequest(method, target);
  web::Response w(&s->rec, method == "HEAD");
  router.serve(s->req, w);
  return s;
}

// The panel's shape of routes: API routes with parameters and the front end
// as the catch-all.
class RouterTable : public ::testing::Test {
 protected:
  void SetUp() override {
    r.handle("GET /api/health", answer("health"));
    r.handle("GET /api/domains/{name}", [](web::Request& q, web::Response& w) { (void)w.write("domain:" + q.param("name")); });
    r.handle("GET /api/domains/new", answer("new-domain"));
    r.handle("POST /api/domains", answer("create"));
    r.handle("DELETE /api/domains/{name}", [](web::Request& q, web::Response& w) { (void)w.write("delete:" + q.param("name")); });
    r.handle("GET /api/files/{site}/{path...}", [](web::Request& q, web::Response& w) {
      (void)w.write("file:" + q.param("site") + "|" + q.param("path"));
    });
    r.handle("GET /api/tree/", answer("tree"));
    r.handle("GET /api/tree/special", answer("special"));
    r.handle("PUT /api/items/{id}", answer("put"));
    r.handle("GET /api/exact/{$}", answer("exact"));
    r.handle("GET /", answer("static"));
  }
  web::Router r;
};

TEST_F(RouterTable, MatchesLikeGoServeMux) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;     // expected Allow header ("" = none)
    const char* location;  // expected Location header ("" = none)
  };
  const Case cases[] = {
      {"GET", "/api/health", 200, "health", "", ""},
      {"HEAD", "/api/health", 200, "", "", ""},
      {"GET", "/api/domains/example.org", 200, "domain:example.org", "", ""},
      {"GET", "/api/domains/new", 200, "new-domain", "", ""},  // a literal beats the wildcard
      {"GET", "/api/domains/a%2Fb", 200, "domain:a/b", "", ""},  // one escaped segment, decoded
      {"GET", "/api/domains/m%C3%BCller.de", 200, "domain:m\xC3\xBCller.de", "", ""},
      {"DELETE", "/api/domains/x.de", 200, "delete:x.de", "", ""},
      {"POST", "/api/domains", 200, "create", "", ""},
      {"POST", "/api/domains/x.de", 405, "Method Not Allowed\n", "DELETE, GET, HEAD", ""},
      {"PATCH", "/api/health", 405, "Method Not Allowed\n", "GET, HEAD", ""},
      {"POST", "/", 405, "Method Not Allowed\n", "GET, HEAD", ""},  // the catch-all answers GET and HEAD only
      {"POST", "/domains", 405, "Method Not Allowed\n", "GET, HEAD", ""},
      {"PUT", "/api/items/", 405, "Method Not Allowed\n", "GET, HEAD", ""},  // {id} never matches an empty segment
      {"PUT", "/api/items/7", 200, "put", "", ""},
      {"GET", "/domains", 200, "static", "", ""},
      {"GET", "/api/unknown", 200, "static", "", ""},
      {"GET", "/api/files/site1/a/b/c.txt", 200, "file:site1|a/b/c.txt", "", ""},
      {"GET", "/api/files/site1/", 200, "file:site1|", "", ""},
      {"GET", "/api/files/s/x%2Fy%20z", 200, "file:s|x/y z", "", ""},
      {"GET", "/api/tree/x/y", 200, "tree", "", ""},
      {"GET", "/api/tree/special", 200, "special", "", ""},
      {"GET", "/api/tree", 301, "<a href=\"/api/tree/\">Moved Permanently</a>.\n\n", "", "/api/tree/"},
      {"GET", "/api/tree?x=1", 301, "<a href=\"/api/tree/?x=1\">Moved Permanently</a>.\n\n", "", "/api/tree/?x=1"},
      {"GET", "/api/exact/", 200, "exact", "", ""},
      {"GET", "/api/exact/more", 200, "static", "", ""},
      {"GET", "/api/../api/health", 301, "<a href=\"/api/health\">Moved Permanently</a>.\n\n", "", "/api/health"},
      {"GET", "//api//health", 301, "<a href=\"/api/health\">Moved Permanently</a>.\n\n", "", "/api/health"},
      {"GET", "/api/./domains/x", 301, "<a href=\"/api/domains/x\">Moved Permanently</a>.\n\n", "", "/api/domains/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto s = serve(r, c.method, c.target);
    EXPECT_EQ(s->rec.status, c.status);
    EXPECT_EQ(s->rec.text, c.body);
    EXPECT_EQ(s->rec.headers.get("Allow"), c.allow);
    EXPECT_EQ(s->rec.headers.get("Location"), c.location);
    EXPECT_EQ(s->rec.finishes, 1);
    if (c.status == 405) {
      EXPECT_EQ(s->rec.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// The clean-path redirect names only a path on this site: a browser reads a
// raw backslash as a slash, so "/\evil.example" would lead to another host.
TEST_F(RouterTable, RedirectsEscapeWhatAURLMayNotHoldRaw) {
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/\\evil.example/.", "/%5Cevil.example"},
      {"/\\\\evil.example/./", "/%5C%5Cevil.example/"},
      {"/a/..\\/evil.example/.", "/a/..%5C/evil.example"},
      {"//evil.example/.", "/evil.example"},
      {"/%5Cevil.example/.", "/%5Cevil.example"},  // an escape the client sent stays as it was
      {"/x/./a\x01" "b\x7f", "/x/a%01b%7F"},
      {"/x/./gr\xC3\xBC\xC3\x9F" "e", "/x/gr%C3%BC%C3%9Fe"},
      {"/x/./a\"<>^`{|}b", "/x/a%22%3C%3E%5E%60%7B%7C%7Db"},
      {"/x/./keep-._~!$&'()*+,;=:@", "/x/keep-._~!$&'()*+,;=:@"},
      {"/api/tree?next=/\\evil.example&q=\xC3\xA4?", "/api/tree/?next=/%5Cevil.example&q=%C3%A4?"},
      {"/api/tree?a=%zz%4&b=%41", "/api/tree/?a=%25zz%254&b=%41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto s = serve(r, "GET", c.target);
    EXPECT_EQ(s->rec.status, 301);
    EXPECT_EQ(s->rec.headers.get("Location"), c.location);
  }
}

TEST_F(RouterTable, HeadKeepsTheLengthOfTheGetBody) {
  auto s = serve(r, "HEAD", "/api/health");
  EXPECT_EQ(s->rec.status, 200);
  EXPECT_EQ(s->rec.contentLength, 6);
  EXPECT_TRUE(s->rec.chunks.empty());
}

TEST(Router, NothingMatchesIsNotFound) {
  web::Router r;
  r.handle("GET /api/health", answer("ok"));
  auto s = serve(r, "GET", "/nothing");
  EXPECT_EQ(s->rec.status, 404);
  EXPECT_EQ(s->rec.text, "404 page not found\n");
  EXPECT_EQ(s->rec.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(s->rec.headers.get("X-Content-Type-Options"), "nosniff");
}

TEST(Router, PatternWithoutMethodAnswersEveryMethod) {
  web::Router r;
  r.handle("/hook", answer("hook"));
  r.handle("POST /hook", answer("post"));  // more specific in its method
  EXPECT_EQ(serve(r, "DELETE", "/hook")->rec.text, "hook");
  EXPECT_EQ(serve(r, "POST", "/hook")->rec.text, "post");
}

TEST(Router, AmbiguousOrBrokenPatternsAreRefused) {
  struct Case {
    const char* first;
    const char* second;
  };
  const Case conflicts[] = {
      {"GET /api/health", "GET /api/health"},
      {"GET /a/{x}", "GET /a/{y}"},
      {"GET /a/{x}", "GET /{y}/b"},     // neither is more specific
      {"GET /", "/api/any"},           // method versus path
      {"GET /files/{p...}", "GET /files/"},
  };
  for (const Case& c : conflicts) {
    web::Router r;
    r.handle(c.first, answer("1"));
    EXPECT_THROW(r.handle(c.second, answer("2")), std::invalid_argument) << c.first << " / " << c.second;
  }
  const char* broken[] = {"GET api", "GET /a/{x", "GET /a/x{y}", "GET /{p...}/more", "GET /{a}/{a}", "GET /a//b",
                          "GET /{1x}"};
  for (const char* p : broken) {
    web::Router r;
    EXPECT_THROW(r.handle(p, answer("x")), std::invalid_argument) << p;
  }
  // Patterns that look alike but are ordered by specificity are fine.
  web::Router ok;
  ok.handle("GET /a/{x}", answer("1"));
  ok.handle("GET /a/b", answer("2"));
  ok.handle("HEAD /a/b", answer("3"));
  ok.handle("GET /a/", answer("4"));
  EXPECT_EQ(serve(ok, "HEAD", "/a/b")->rec.status, 200);
  EXPECT_EQ(serve(ok, "GET", "/a/c/d")->rec.text, "4");
}

TEST(Router, RouteLimitGoesIntoTheRequest) {
  web::Router r;
  size_t seen = 0;
  r.handle("POST /upload", [&](web::Request& q, web::Response&) { seen = q.bodyLimit; }, {300u << 20});
  r.handle("POST /small", [&](web::Request& q, web::Response&) { seen = q.bodyLimit; });
  serve(r, "POST", "/upload");
  EXPECT_EQ(seen, 300u << 20);
  serve(r, "POST", "/small");
  EXPECT_EQ(seen, web::kDefaultBodyLimit);
}

TEST(Router, FailingHandlerAnswers500AndKeepsTheWrappersHeaders) {
  web::Router r;
  r.handle("GET /boom", [](web::Request&, web::Response& w) {
    w.header().set("Set-Cookie", "half=done");
    (void)w.write("partial");
    throw std::runtime_error("kaputt");
  });
  ResponseRecorder rec;
  web::Request req = MakeRequest("GET", "/boom");
  web::Response w(&rec);
  w.header().set("X-Frame-Options", "DENY");  // as the security wrapper sets it
  testing::internal::CaptureStderr();
  r.serve(req, w);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.text, "{\"error\":\"interner Fehler\"}\n");
  EXPECT_EQ(rec.headers.get("X-Frame-Options"), "DENY");
  EXPECT_FALSE(rec.headers.has("Set-Cookie"));
  EXPECT_NE(log.find("GET /boom: interner Fehler: kaputt"), std::string::npos) << log;
}

TEST(Router, HandlerFailingMidStreamAbortsTheReply) {
  web::Router r;
  r.handle("GET /stream", [](web::Request&, web::Response& w) {
    (void)w.write(std::string(100 * 1024, 'x'));
    throw std::runtime_error("mitten drin");
  });
  ResponseRecorder rec;
  web::Request req = MakeRequest("GET", "/stream");
  web::Response w(&rec);
  testing::internal::CaptureStderr();
  r.serve(req, w);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec.status, 200);
  EXPECT_TRUE(rec.aborted);
  EXPECT_EQ(rec.finishes, 0) << "a cut stream must not look complete";
}

}  // namespace
