#include "hosting/hostagent/php/archive_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/identity.h"
#include "base/text.h"

namespace hostagent {
namespace {

constexpr size_t kMaxBody = 20 * 1024 * 1024;
constexpr long kMaxRedirects = 10;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// One handle with what every request of the setup shares: HTTPS only, also
// after a redirect, the server's certificate checked, a time limit.
CurlPtr newHandle(const std::string& url, const std::string& caFile, std::chrono::seconds timeout) {
  static std::once_flag ready;
  std::call_once(ready, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlPtr c(curl_easy_init());
  if (!c) return c;
  static const std::string agent = std::string(base::ProgramName) + "/" + base::BuildVersion;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(c.get(), CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, caFile.c_str());
  return c;
}

struct Sink {
  int fd = -1;
  size_t written = 0;
  EVP_MD_CTX* digest = nullptr;
  int error = 0;  // errno of a failed write
};

size_t toFile(char* data, size_t size, size_t n, void* userdata) {
  auto* s = static_cast<Sink*>(userdata);
  const size_t len = size * n;
  const size_t take = std::min(len, kMaxBody - s->written);  // a longer body is cut, its digest then differs
  size_t done = 0;
  while (done < take) {
    const ssize_t w = ::write(s->fd, data + done, take - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      s->error = w < 0 ? errno : EIO;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  EVP_DigestUpdate(s->digest, data, take);
  s->written += take;
  return len;
}

std::string hexDigest(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

base::Result<long> headStatus(const std::string& url, const std::string& caFile, std::chrono::seconds timeout) {
  CurlPtr c = newHandle(url, caFile, timeout);
  if (!c) return base::Error("curl_easy_init fehlgeschlagen");
  curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
  const CURLcode rc = curl_easy_perform(c.get());
  if (rc != CURLE_OK) return base::Error(curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

base::Result<Download> downloadChecked(const std::string& url, const std::string& want, const std::string& tmpDir,
                                       const std::string& caFile) {
  std::string name = base::Base(url.substr(0, url.find_first_of("?#")));
  if (name.empty() || name == "/" || name == "." || name == "..") name = "download";
  // A folder of its own: nobody can have put a file or a link at the name
  // before, and nobody but root can change the file until dpkg has read it.
  std::string tmpl = tmpDir + "/" + base::ProgramName + "-php-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::ErrnoError("mkdtemp", tmpl, errno);
  Download d{tmpl, tmpl + "/" + name};
  Sink sink;
  sink.fd = ::open(d.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (sink.fd < 0) {
    const int err = errno;
    removeDownload(d);
    return base::ErrnoError("open", d.file, err);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  sink.digest = digest.get();
  EVP_DigestInit_ex(sink.digest, EVP_sha256(), nullptr);

  base::Error err;
  CurlPtr c = newHandle(url, caFile, std::chrono::seconds(120));
  if (!c) {
    err = base::Error("curl_easy_init fehlgeschlagen");
  } else {
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, toFile);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(c.get());
    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    if (sink.error) {
      err = base::ErrnoError("write", d.file, sink.error);
    } else if (rc != CURLE_OK) {
      err = base::Error(curl_easy_strerror(rc));
    } else if (status != 200) {
      err = base::Errorf("HTTP {}", status);
    }
  }
  if (::close(sink.fd) != 0 && !err) err = base::ErrnoError("close", d.file, errno);
  if (!err) {
    const std::string got = hexDigest(sink.digest);
    if (got != base::ToLower(want)) err = base::Error("SHA-256 stimmt nicht (erwartet " + want + ", erhalten " + got + ")");
  }
  if (err) {
    removeDownload(d);
    return err;
  }
  return d;
}

void removeDownload(const Download& d) {
  (void)::unlink(d.file.c_str());
  (void)::rmdir(d.dir.c_str());
}

}  // namespace hostagent
