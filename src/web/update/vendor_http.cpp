#include "web/update/vendor_http.h"

#include <curl/curl.h>

#include <mutex>

#include "base/identity.h"

namespace web {
namespace {

struct Transfer {
  CURL* curl;
  const std::function<bool(long, std::string_view)>* onBody;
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

}  // namespace

VendorReply vendorGet(const std::string& url, std::chrono::milliseconds timeout,
                      const std::function<bool(long status, std::string_view piece)>& onBody) {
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
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    reply.transport = base::Error(detail[0] ? std::string(detail) : std::string(curl_easy_strerror(rc)));
  }
  return reply;
}

}  // namespace web
