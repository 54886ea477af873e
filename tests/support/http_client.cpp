/*
 * Sends requests over one libcurl handle and collects each answer in an HttpReply. get() and
 * post() go through request(), which sets the handle up afresh, adds headers and cookies, performs
 * the transfer and then takes over the cookies that came back. During the transfer onBody and
 * onHeader fill the reply. The cookies map carries over from one request to the next, and a test
 * may change it in between.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include "base/json.h"

#include <algorithm>
#include <cctype>

namespace testenv {
namespace {

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // curl takes any other count as a failure and ends the transfer.
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* reply = static_cast<HttpReply*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) reply->headers.clear();  // a new response (after 100 Continue)
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    // "Set-Cookie: a=b\r\n" is stored as "set-cookie" with "a=b"; repeated names stay separate
    // entries, which headerValues relies on.
    reply->headers.emplace_back(name, value);
  }
  return size * n;
}

}  // namespace

std::string ErrorOf(const HttpReply& r) {
  struct E {
    std::string Error;
    static constexpr auto jsonFields() { return std::tuple{base::json::field("error", &E::Error)}; }
  } e;
  (void)base::json::Unmarshal(r.body, e);
  return e.Error;
}

std::string HttpReply::header(const std::string& lowerName) const {
  for (const auto& [k, v] : headers)
    if (k == lowerName) return v;
  return "";
}

std::vector<std::string> HttpReply::headerValues(const std::string& lowerName) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k == lowerName) out.push_back(v);
  return out;
}

HttpClient::HttpClient(std::string base) : base_(std::move(base)), curl_(curl_easy_init()) {}
HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpReply HttpClient::get(const std::string& path, const std::map<std::string, std::string>& headers) {
  return request("GET", path, "", headers);
}

HttpReply HttpClient::post(const std::string& path, const std::string& body,
                           const std::map<std::string, std::string>& headers) {
  return request("POST", path, body, headers);
}

HttpReply HttpClient::request(const std::string& method, const std::string& path, const std::string& body,
                              const std::map<std::string, std::string>& headers) {
  CURL* c = static_cast<CURL*>(curl_);
  // Clears the last request's options, so a POST's body or a HEAD's lack of one does not carry
  // over; open connections are kept.
  curl_easy_reset(c);
  HttpReply reply;
  std::string url = base_ + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // curl stores the pointer, not a copy, so body must live until the transfer ends; the explicit
    // size lets it hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  struct curl_slist* list = nullptr;
  if (panelHeader) list = curl_slist_append(list, "X-Requested-With: panel");
  // A header with nothing after the colon is left out: curl could otherwise hold back a larger
  // body and wait for a 100 Continue.
  list = curl_slist_append(list, "Expect:");
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  std::string cookieLine;
  for (const auto& [k, v] : cookies) cookieLine += (cookieLine.empty() ? "" : "; ") + k + "=" + v;
  if (!cookieLine.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookieLine.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(list);
  // On a transport failure status stays 0 and the cookies stay as they were.
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
    return reply;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  for (const auto& v : reply.headerValues("set-cookie")) {
    size_t eq = v.find('='), semi = v.find(';');
    if (eq == std::string::npos) continue;
    std::string name = v.substr(0, eq);
    // For "sid=abc; Path=/" eq is 3 and semi is 7, which gives the three characters "abc"; without
    // a semicolon the rest is the value.
    std::string value = v.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
    // Either form counts as the server deleting the cookie; other attributes, such as the path,
    // have no effect.
    if (value.empty() || v.find("Max-Age=0") != std::string::npos) {
      cookies.erase(name);
    } else {
      cookies[name] = value;
    }
  }
  return reply;
}

}  // namespace testenv
