/*
 * Sends one HTTP request with libcurl and turns the outcome into either the reply text or an
 * error. apiDo first has keySafe parse and check the URL, then merges the headers, sets up the
 * handle and lets receive collect the answer in a Body on its stack. Only after the transfer is
 * the HTTP status judged. Curl's handles are owned by unique_ptr, so early returns free them.
 */
#include "hosting/hostagent/dns/api_request.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "base/identity.h"
#include "base/text.h"

namespace hostagent {
namespace {

constexpr long kTimeoutMs = 30 * 1000;
constexpr size_t kMaxReply = 4 << 20;  // 4 MiB
constexpr size_t kErrorText = 200;

// curl_global_init has to run before the other curl calls and must not race with itself, so
// call_once guards it.
void curlReady() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct URLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLFree>;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct HeaderListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The part of url that curl itself reads, so the check below and the
// request see the same host.
std::string urlPart(CURLU* u, CURLUPart part) {
  // curl allocates this string, so it is copied and then released with curl_free. A part that
  // cannot be read gives "", which is neither an allowed scheme nor a loopback host.
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return "";
  std::string out = text;
  curl_free(text);
  return out;
}

bool loopbackHost(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

// The handle of url when it may carry a key, with the one scheme allowed.
URLHandle keySafe(const std::string& url, std::string* scheme) {
  curlReady();
  URLHandle u(curl_url());
  // With flags 0 curl takes no URL without a scheme, so "host/path" ends here rather than being
  // guessed as http.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
  *scheme = base::ToLower(urlPart(u.get(), CURLUPART_SCHEME));
  if (*scheme == "https") return u;
  if (*scheme == "http" && loopbackHost(urlPart(u.get(), CURLUPART_HOST))) return u;
  return nullptr;
}

struct Body {
  std::string text;
  bool full = false;
};

size_t receive(char* data, size_t size, size_t n, void* userdata) {
  auto* b = static_cast<Body*>(userdata);
  const size_t len = size * n;
  // The text never grows past kMaxReply, so this cannot wrap. With 4194000 bytes held, room is
  // 304: a chunk of 1000 adds 304, sets full and returns 0, which makes curl stop with
  // CURLE_WRITE_ERROR.
  const size_t room = kMaxReply - b->text.size();
  b->text.append(data, std::min(len, room));
  if (len > room) {
    b->full = true;
    return 0;  // the rest is not read
  }
  return len;
}

}  // namespace

bool keySafeURL(const std::string& url) {
  std::string scheme;
  return keySafe(url, &scheme) != nullptr;
}

std::string urlEscape(const std::string& text) {
  curlReady();
  // "a b/c" becomes "a%20b%2Fc", so a slash in the text cannot start another path segment.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) return "";
  std::string out = escaped;
  curl_free(escaped);
  return out;
}

base::Result<std::string> apiDo(const std::string& method, const std::string& url, const APIHeaders& headers,
                                const base::json::Raw& body) {
  std::string scheme;
  URLHandle u = keySafe(url, &scheme);
  if (!u) return base::Error("nur HTTPS-Adressen erlaubt: " + url);
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return base::Error("curl_easy_init fehlgeschlagen");

  // Header names compare without regard to case: a caller's entry replaces ours.
  std::vector<std::pair<std::string, std::string>> sent = {{"Accept", "application/json"}};
  if (!body.empty()) sent.emplace_back("Content-Type", "application/json");
  for (const auto& [name, value] : headers) {
    std::erase_if(sent, [&](const auto& h) { return base::EqualFold(h.first, name); });
    sent.emplace_back(name, value);
  }
  curl_slist* lines = nullptr;
  for (const auto& [name, value] : sent) {
    curl_slist* grown = curl_slist_append(lines, (name + ": " + value).c_str());
    if (!grown) {
      // A failed append leaves the old list as it was, and no unique_ptr owns it yet, so it is
      // freed by hand.
      curl_slist_free_all(lines);
      return base::Error("curl_slist_append fehlgeschlagen");
    }
    lines = grown;
  }
  std::unique_ptr<curl_slist, HeaderListFree> list(lines);

  Body reply;
  char detail[CURL_ERROR_SIZE] = "";
  const std::string agent = std::string(base::ProgramName) + "/" + base::BuildVersion;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CURLU, u.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    // curl keeps only the pointer, so body must live until the transfer ends. This option alone
    // would make the request a POST; CURLOPT_CUSTOMREQUEST keeps the caller's method.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.text.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.text.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = curl_easy_perform(c);
  // A reply cut off at kMaxReply is no failure: its status is still judged and the first 4 MiB are
  // used.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reply.full)) {
    return base::Error(detail[0] ? std::string(detail) : std::string(curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 401 || status == 403) return base::Error("API-Schlüssel abgelehnt (keine Berechtigung)");
  if (status < 300) return std::move(reply.text);
  std::string text(base::TrimSpace(reply.text));
  if (text.size() > kErrorText) text.resize(kErrorText);
  return base::Error("HTTP " + std::to_string(status) + ": " + text);
}

}  // namespace hostagent
