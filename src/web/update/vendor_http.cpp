#include "web/update/vendor_http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/identity.h"
#include "base/text.h"
#include "paths/test_wait.h"

namespace web {
namespace {

struct Transfer {
  CURL* curl;
  const VendorBody* onBody;
  bool following = false;
  bool located = false;
  bool stopped = false;
};

struct URLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Scheme, host and port of an address, the port filled in from the scheme;
// "" when it does not parse.
std::string origin(const std::string& url) {
  std::unique_ptr<CURLU, URLFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK || !text) {
      return "";
    }
    out += base::ToLower(text) + "|";
    curl_free(text);
  }
  return out;
}

// Redirects are followed by hand, and only on the vendor's own server.
constexpr int kMaxRedirects = 10;

bool redirecting(CURL* curl, long status) {
  if (status < 300 || status > 399) return false;
  char* location = nullptr;
  return curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location;
}

// Whether the response being received names a Location: the body of a
// redirect is not the caller's.
size_t header(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) t->located = false;
  if (line.size() > 9 && base::EqualFold(line.substr(0, 9), "location:")) t->located = true;
  return size * n;
}

size_t receive(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (t->following && t->located && status >= 300 && status <= 399) return size * n;
  if ((*t->onBody)(status, std::string_view(data, size * n))) return size * n;
  t->stopped = true;
  return 0;  // ends the transfer
}

struct Post {
  const std::string* body;
};

VendorReply perform(const std::string& url, const Post* post, std::chrono::milliseconds timeout,
                    const VendorBody& onBody) {
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
  VendorReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.transport = base::Error("curl_easy_init fehlgeschlagen");
    return reply;
  }
  Transfer t{curl, &onBody};
  char detail[CURL_ERROR_SIZE] = {0};
  const std::string agent = std::string(base::ProgramName) + "/" + base::BuildVersion;
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  if (post) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");  // no wait for a 100 Continue
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->body->size()));
  }
  t.following = !post;
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A test of a server that never answers need not sit out the real time-out.
  timeout = paths::TestWait("PANEL_TEST_VENDOR_TIMEOUT", timeout);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  // A redirect to another scheme, host or port is not followed: the
  // vendor's server must not send the panel's requests elsewhere, to a
  // loopback service for one.
  const std::string home = origin(url);
  CURLcode rc = CURLE_OK;
  for (int hops = 0;; ++hops) {
    rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    if (rc != CURLE_OK || !t.following || !redirecting(curl, reply.status)) break;
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    const std::string next = location;
    if (home.empty() || origin(next) != home) {
      reply.transport = base::Error("Weiterleitung auf einen anderen Server nicht gefolgt: " + next);
      break;
    }
    if (hops == kMaxRedirects) {
      reply.transport = base::Error("zu viele Weiterleitungen");
      break;
    }
    curl_easy_setopt(curl, CURLOPT_URL, next.c_str());
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    reply.transport = base::Error(detail[0] ? std::string(detail) : std::string(curl_easy_strerror(rc)));
  }
  return reply;
}

}  // namespace

VendorReply vendorGet(const std::string& url, std::chrono::milliseconds timeout, const VendorBody& onBody) {
  return perform(url, nullptr, timeout, onBody);
}

VendorReply vendorPostJSON(const std::string& url, const std::string& json, std::chrono::milliseconds timeout,
                           const VendorBody& onBody) {
  Post post{&json};
  return perform(url, &post, timeout, onBody);
}

}  // namespace web
