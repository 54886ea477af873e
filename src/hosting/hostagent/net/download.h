// The agent's downloads (phpMyAdmin releases, the key of an outside package
// archive, the screenshot browser): one HTTPS GET whose server certificate
// is checked, with a time limit and a size cap, into a file or a JSON value.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace hostagent {

struct DownloadLimits {
  std::chrono::milliseconds timeout{120 * 1000};  // the whole exchange, body included
  size_t maxBytes = 20 << 20;                      // 20 MiB
};

// Downloads url into target. Only HTTPS, also for redirects (at most 10).
// Anything but status 200 fails with "HTTP <status>" and leaves target
// alone; a body over the cap fails and leaves no file. The authorities the
// server's certificate is checked against are the system's, or the bundle
// that SSL_CERT_FILE names. In test mode only logs.
base::Error httpGet(const std::string& url, const std::string& target, const DownloadLimits& limits = {});

// The final status of a HEAD request to url, redirects followed as by
// httpGet; an error only when no answer came. Acts in test mode too.
base::Result<long> httpHead(const std::string& url, std::chrono::milliseconds timeout);

// The document at url through a temporary file kovra-json-* in TMPDIR
// (removed again); in test mode nothing is loaded and decoding fails.
base::Result<std::string> getJSONText(const std::string& url);

template <class T>
base::Error getJSON(const std::string& url, T& out) {
  auto text = getJSONText(url);
  if (text.err) return text.err;
  return base::json::Unmarshal(text.value, out);
}

// A page of one of the panel's own sites, asked over HTTPS on loopback to
// see that the site answers as it should: its status and at most the first
// MiB of its body; an error only when no answer came. The certificate is
// not checked (it names the host, not 127.0.0.1) and nothing is sent that
// needs it; redirects are not followed. Acts in test mode too.
struct LoopbackPage {
  long status = 0;
  std::string body;
};
base::Result<LoopbackPage> loopbackPage(int port, const std::string& path, std::chrono::milliseconds timeout);

// "host[:port]" of an address.
std::string hostOf(const std::string& url);

}  // namespace hostagent
