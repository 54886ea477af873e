// A client that waits for "100 Continue" before its body (curl does for
// large bodies): the go ahead comes with the head when the request passes
// the whole guard, a refusal comes at once without the body, and a body
// longer than the route takes is refused in the route's own words.
#include <curl/curl.h>

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/raw_tls.h"

namespace {

struct Sent {
  long status = 0;
  std::string head, body;
  std::chrono::milliseconds took{0};
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A POST whose client waits up to 30 s for the go ahead before sending.
Sent postWaiting(int port, const std::string& path, const std::string& body,
                 const std::map<std::string, std::string>& cookies, bool panelHeader = true) {
  Sent out;
  CURL* c = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.head);
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Expect: 100-continue");
  if (panelHeader) headers = curl_slist_append(headers, "X-Requested-With: panel");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  std::string cookieLine;
  for (const auto& [k, v] : cookies) cookieLine += (cookieLine.empty() ? "" : "; ") + k + "=" + v;
  if (!cookieLine.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookieLine.c_str());
  const auto start = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(c);
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return out;
}

class ExpectContinue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { panel_ = new testenv::PanelProcess(); }
  static void TearDownTestSuite() {
    delete panel_;
    panel_ = nullptr;
  }
  static testenv::PanelProcess* panel_;
  testenv::PanelProcess& panel = *panel_;
};
testenv::PanelProcess* ExpectContinue::panel_ = nullptr;

TEST_F(ExpectContinue, TheGoAheadAfterTheGuardARefusalAtOnce) {
  auto session = panel.loggedIn();
  ASSERT_EQ(session->post("/api/domains", R"({"domain":"save.test","php":"8.2"})").status, 201);
  // Padded past what curl sends without asking; the route takes 1 MiB.
  const std::string install = R"({"file":"fehlt.zip"})" + std::string(4000, ' ');
  const std::string tooLarge = R"({"file":"fehlt.zip"})" + std::string((1 << 20) + 1 - 20, ' ');
  // The file save takes 3 MiB of body.
  const std::string saveTooLarge = R"({"path":"public/a.txt","content":")" + std::string(3 << 20, 'x') + "\"}";
  struct Case {
    const char* name;
    const char* path;
    const std::string& body;
    bool withSession;
    bool panelHeader;
    long status;
    const char* error;
    bool goAhead;
  } cases[] = {
      {"with a session", "/api/updates/install", install, true, true, 400, "", true},
      {"without a session", "/api/updates/install", install, false, true, 401, "nicht angemeldet", false},
      {"with a session, without the panel header", "/api/updates/install", install, true, false, 403,
       "Anfrage abgelehnt", false},
      {"1 MiB and a byte", "/api/updates/install", tooLarge, true, true, 400, "ungültige Anfrage", false},
      {"a file save over its cap", "/api/domains/save.test/files/save", saveTooLarge, true, true, 400,
       "ungültige Anfrage (max. 2 MB)", false},
  };
  const std::map<std::string, std::string> none;
  for (const auto& c : cases) {
    const Sent r = postWaiting(panel.port(), c.path, c.body, c.withSession ? session->cookies : none, c.panelHeader);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head << r.body;
    EXPECT_EQ(r.head.find("100 Continue") != std::string::npos, c.goAhead) << c.name << "\n" << r.head;
    if (*c.error) {
      EXPECT_EQ(r.body, "{\"error\":\"" + std::string(c.error) + "\"}\n") << c.name;
    }
    // The client would have waited 30 s for a go ahead that never came.
    EXPECT_LT(r.took, std::chrono::seconds(20)) << c.name;
  }
  EXPECT_NE(postWaiting(panel.port(), "/api/updates/install", install, session->cookies).body.find("keine gültige ZIP-Datei"),
            std::string::npos);
}

// The same over a raw connection: a request the guard refuses for its
// missing panel header gets its refusal, never a go ahead, however valid
// its session.
TEST_F(ExpectContinue, NoGoAheadForARequestTheGuardRefuses) {
  auto session = panel.loggedIn();
  std::string cookie;
  for (const auto& [k, v] : session->cookies) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
  testenv::RawTLS raw(panel.port());
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.send("POST /api/updates/install HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                       "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 4000\r\n\r\n"));
  bool closed = false;
  const std::string got = raw.readToEnd(closed);
  EXPECT_EQ(got.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << got;
  EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
  EXPECT_NE(got.find("{\"error\":\"Anfrage abgelehnt\"}"), std::string::npos) << got;
  EXPECT_TRUE(closed) << "the body that was never asked for does not pass for the next request";
}

}  // namespace
