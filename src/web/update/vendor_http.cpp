#include "web/update/vendor_http.h"

#include <curl/curl.h>

#include <mutex>

#include "base/identity.h"

namespace web {
namespace {

struct Transfer {
  CURL* curl;
  const VendorBody* onBody;
  bool stopped = false;
};

size_t receive(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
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
  } else {
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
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
