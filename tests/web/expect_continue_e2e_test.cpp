// A client that waits for "100 Continue" before its body (curl does for
// large bodies): the go ahead comes with the head when the request passes
// the guard, a refusal comes at once without the body.
#include <curl/curl.h>

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/panel_process.h"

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
                 const std::map<std::string, std::string>& cookies) {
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
  headers = curl_slist_append(headers, "X-Requested-With: panel");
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

TEST(ExpectContinue, TheGoAheadAfterTheGuardARefusalAtOnce) {
  testenv::PanelProcess panel;
  auto session = panel.loggedIn();
  // Padded past what curl sends without asking; the route takes 1 MiB.
  const std::string install = R"({"file":"fehlt.zip"})" + std::string(4000, ' ');
  const std::string tooLarge = R"({"file":"fehlt.zip"})" + std::string(2 << 20, ' ');
  struct Case {
    const char* name;
    const std::string& body;
    bool withSession;
    long status;
    bool goAhead;
  } cases[] = {
      {"with a session", install, true, 400, true},
      {"without a session", install, false, 401, false},
      {"longer than the route takes", tooLarge, true, 413, false},
  };
  const std::map<std::string, std::string> none;
  for (const auto& c : cases) {
    const Sent r = postWaiting(panel.port(), "/api/updates/install", c.body, c.withSession ? session->cookies : none);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head << r.body;
    EXPECT_EQ(r.head.find("100 Continue") != std::string::npos, c.goAhead) << c.name << "\n" << r.head;
    // The client would have waited 30 s for a go ahead that never came.
    EXPECT_LT(r.took, std::chrono::seconds(20)) << c.name;
  }
  EXPECT_NE(postWaiting(panel.port(), "/api/updates/install", install, session->cookies).body.find("keine gültige ZIP-Datei"),
            std::string::npos);
}

}  // namespace
