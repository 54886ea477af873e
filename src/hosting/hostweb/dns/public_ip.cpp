#include "hosting/hostweb/dns/public_ip.h"

#include <curl/curl.h>

#include "base/identity.h"
#include "base/ip_addr.h"
#include "base/text.h"
#include "paths/outside.h"

namespace hostweb {
namespace {

// Answers with the caller's address as plain text and nothing else.
constexpr const char* kServiceURL = "https://api.ipify.org";
// Stands in for the service in tests (see paths/outside.h).
constexpr const char* kServiceOverride = "PANEL_TEST_PUBLIC_IP_URL";
constexpr size_t kReplyLimit = 64;

size_t keepHead(char* data, size_t size, size_t n, void* userdata) {
  auto* out = static_cast<std::string*>(userdata);
  const size_t len = size * n;
  const size_t room = kReplyLimit - out->size();
  out->append(data, std::min(len, room));
  // Returning less than offered ends the transfer once the limit is reached.
  return len <= room ? len : 0;
}

}  // namespace

PublicAddressCache::PublicAddressCache(Fetch fetch, Clock now) : fetch_(std::move(fetch)), now_(std::move(now)) {}

std::string PublicAddressCache::get() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = now_();
  if (lastAttempt_ && now - *lastAttempt_ < std::chrono::hours(1)) return address_;
  lastAttempt_ = now;
  auto reply = fetch_();
  if (reply.err) return address_;
  auto ip = base::ParseIP(base::TrimSpace(reply.value));
  if (ip && ip->v4) address_ = ip->text();
  return address_;
}

base::Result<std::string> fetchAddressText(const std::string& url, std::chrono::milliseconds timeout) {
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* curl = curl_easy_init();
  if (!curl) return base::Error("curl_easy_init fehlgeschlagen");
  std::string body;
  const std::string agent = std::string(base::ProgramName) + "/" + base::BuildVersion;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The IPv4 address is wanted, so the service must see the request come in
  // over IPv4.
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepHead);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && body.size() == kReplyLimit)) return body;
  return base::Error(curl_easy_strerror(rc));
}

std::string publicIPv4() {
  static PublicAddressCache cache(
      [] { return fetchAddressText(paths::Outside(kServiceOverride, kServiceURL), std::chrono::milliseconds(4000)); });
  return cache.get();
}

}  // namespace hostweb
