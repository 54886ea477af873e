/*
 * Makes HTTPS requests with libcurl: a body streamed into a file, a status alone, or a page held
 * in memory. Each request takes a handle from newHandle, adds its own options and passes it to
 * performOnce, which frees it, so a handle serves one request. The error text is read after that,
 * which is why the buffer belongs to the caller. getJSONText builds on httpGet and a temporary
 * file.
 */
#include "hosting/hostagent/net/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "base/identity.h"
#include "base/log.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// Receives the body. The file is opened with the first byte of a 200
// answer only, so a refused download leaves the target as it was.
struct Sink {
  Sink(CURL* c, const std::string& p, size_t max) : curl(c), path(p), maxBytes(max) {}
  CURL* curl;
  // A reference, so the target's string must outlive the sink; in httpGet it is the caller's
  // argument.
  const std::string& path;
  size_t maxBytes;
  int fd = -1;
  size_t written = 0;
  bool tooLarge = false;
  bool notOK = false;
  std::string writeError;

  bool open() {
    // O_NOFOLLOW makes the open fail when the target itself is a symbolic link; O_TRUNC drops the
    // content of an earlier file.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) writeError = base::ErrnoError("open", path, errno).text();
    return fd >= 0;
  }

  // curl's write callback. A return value other than len makes curl abort with a write error, so
  // each refusal first notes its reason in the sink, where httpGet finds it.
  static size_t write(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<Sink*>(self);
    const size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      s->notOK = true;
      return 0;
    }
    // Tested before writing, so the file does not grow past the cap: with 900 of 1000 bytes
    // written, a block of 200 is refused whole.
    if (s->written + len > s->maxBytes) {
      s->tooLarge = true;
      return 0;
    }
    if (s->fd < 0 && !s->open()) return 0;
    // write may take fewer bytes than it was given, so the loop goes on from done; a call
    // interrupted by a signal is repeated.
    for (size_t done = 0; done < len;) {
      const ssize_t w = ::write(s->fd, data + done, len - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        s->writeError = base::ErrnoError("write", s->path, errno).text();
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    s->written += len;
    return len;
  }
};

// A handle with what every download shares: HTTPS only, also after a
// redirect (one to plain HTTP would let anyone on the way swap the
// download), the server's certificate checked, the program named, a time
// limit for the whole exchange. errbuf must outlive the handle's use.
CURL* newHandle(const std::string& url, std::chrono::milliseconds timeout, char* errbuf) {
  // libcurl's global setup has to come before the first handle; call_once keeps threads that start
  // together from running it twice.
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return nullptr;
  static const std::string agent = std::string(base::ProgramName) + "/" + base::BuildVersion;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The named bundle takes the place of the default one, and clearing CAPATH keeps the system's
  // certificate folder from being consulted as well.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  // Without this libcurl may use signals for timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  return curl;
}

// Runs the request and frees the handle: curl's result and the HTTP status.
std::pair<CURLcode, long> performOnce(CURL* curl) {
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status must be read before the cleanup, which frees the handle it is stored in.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return {rc, status};
}

// The shift rounds down to whole MiB: 20971520 bytes give "20 MiB".
std::string mib(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

std::string hostOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (const size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  return host;
}

base::Error httpGet(const std::string& url, const std::string& target, const DownloadLimits& limits) {
  if (paths::DryRun()) {
    base::Logf("[test] lade {}", url);
    return {};
  }
  char errbuf[CURL_ERROR_SIZE] = "";
  CURL* curl = newHandle(url, limits.timeout, errbuf);
  if (!curl) return base::Error("curl_easy_init fehlgeschlagen");
  Sink sink{curl, target, limits.maxBytes};
  // Lets curl refuse a body by its announced length before any of it arrives; the sink counts as
  // well, for answers that announce none.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Sink::write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const auto [rc, status] = performOnce(curl);

  base::Error err;
  // The order of these cases matters. A refusal by the sink reaches rc as a plain write error, so
  // the sink's own reasons are asked before curl's text. With notOK set, rc is passed over and a
  // 404 is reported as "HTTP 404".
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    err = base::Error("Download größer als " + mib(limits.maxBytes) + ": " + url);
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    err = base::Error("nur HTTPS-Adressen werden geladen: " + url);
  } else if (!sink.writeError.empty()) {
    err = base::Error(sink.writeError);
  } else if (rc != CURLE_OK && !sink.notOK) {
    err = base::Error(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  } else if (status != 200) {
    err = base::Error("HTTP " + std::to_string(status));
  } else if (sink.fd < 0 && !sink.open()) {  // an empty body
    err = base::Error(sink.writeError);
  }
  // fd is open only if this call opened the target, so a refused answer removes nothing. close
  // comes before the unlink because it can report a late write error, and that file must go too.
  if (sink.fd >= 0) {
    if (::close(sink.fd) != 0 && !err) err = base::ErrnoError("close", target, errno);
    if (err) ::unlink(target.c_str());
  }
  return err;
}

base::Result<long> httpHead(const std::string& url, std::chrono::milliseconds timeout) {
  char errbuf[CURL_ERROR_SIZE] = "";
  CURL* curl = newHandle(url, timeout, errbuf);
  if (!curl) return base::Error("curl_easy_init fehlgeschlagen");
  // Turns the request into a HEAD; no body arrives, so no write callback is set.
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  const auto [rc, status] = performOnce(curl);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) return base::Error("nur HTTPS-Adressen werden geladen: " + url);
  if (rc != CURLE_OK) return base::Error(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  return status;
}

base::Result<LoopbackPage> loopbackPage(int port, const std::string& path, std::chrono::milliseconds timeout) {
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
  char errbuf[CURL_ERROR_SIZE] = "";
  CURL* curl = newHandle(url, timeout, errbuf);
  if (!curl) return base::Error("curl_easy_init fehlgeschlagen");
  // Undoes what newHandle set: a redirect is returned with its own status, such as 301.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl takes a proxy from the environment (panel.env may name one for
  // the downloads); a page on loopback is never asked through it.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  struct Body {
    std::string text;
    static size_t write(char* data, size_t size, size_t n, void* self) {
      auto* b = static_cast<Body*>(self);
      constexpr size_t kMax = 1 << 20;
      // Appends only what still fits: with 1048000 bytes held and a block of 2000, 576 are taken.
      // The inner min keeps the unsigned difference from wrapping. The full size is returned all
      // the same, so curl reads on and the request ends normally.
      b->text.append(data, std::min(size * n, kMax - std::min(kMax, b->text.size())));
      return size * n;
    }
  } body;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Body::write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const auto [rc, status] = performOnce(curl);
  if (rc != CURLE_OK) return base::Error(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  return LoopbackPage{status, std::move(body.text)};
}

base::Result<std::string> getJSONText(const std::string& url) {
  std::string name = paths::TempDir() + "/kovra-json-XXXXXX";
  // mkstemp writes the final name into the string and creates the file, which reserves the name.
  // The descriptor is not needed, as httpGet opens the file by its path.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return base::ErrnoError("mkstemp", name, errno);
  ::close(fd);
  base::Result<std::string> out;
  // In test mode httpGet reports success without writing, so the empty file is read and the text
  // is empty.
  if (base::Error e = httpGet(url, name)) {
    out = e;
  } else {
    out = base::ReadFile(name);
  }
  ::unlink(name.c_str());
  return out;
}

}  // namespace hostagent
