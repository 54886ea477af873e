// One JSON request to a DNS provider's HTTP interface. The request carries
// the account's key in a header, so it goes over HTTPS only (plain HTTP to a
// loopback address excepted, for the tests' stand-ins) and never follows a
// redirect, which would hand the key to whatever host the answer names.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace hostagent {

using APIHeaders = std::map<std::string, std::string>;

// Sends method to url with "Accept: application/json", body (when given) as
// JSON, and headers over those of the same name; 30 seconds for the whole
// exchange, at most 4 MiB of the answer read. The answer's body on a status
// below 300; "API-Schlüssel abgelehnt (keine Berechtigung)" on 401 and 403;
// "HTTP <status>: <first 200 bytes of the body>" on any other status, a
// redirect included.
base::Result<std::string> apiDo(const std::string& method, const std::string& url, const APIHeaders& headers,
                                const base::json::Raw& body = {});

// The same with a successful answer decoded into out; an empty answer
// leaves out as it is.
template <class Out>
base::Error apiDoInto(const std::string& method, const std::string& url, const APIHeaders& headers, Out& out,
                      const base::json::Raw& body = {}) {
  auto reply = apiDo(method, url, headers, body);
  if (reply.err) return reply.err;
  if (reply.value.empty()) return {};
  return base::json::Unmarshal(reply.value, out);
}

// Whether url may carry a key: https, or http to 127.0.0.0/8 or [::1].
bool keySafeURL(const std::string& url);

// text escaped as one URL query component or path segment.
std::string urlEscape(const std::string& text);

}  // namespace hostagent
