/*
 * Reads when certificates expire and turns that into report entries. A request for ssl.expiry goes
 * to readCertInfos, or in a dry run to sampleCertInfos; both use the loop in entries, which
 * filters the names and hands each result to entryFor. The real path leads through certFileExpiry
 * to notAfterOf, which parses the PEM text with OpenSSL. A certificate that can't be read becomes
 * an entry with an error, so one bad file does not fail the whole request.
 */
#include "hosting/hostagent/certs/cert_expiry.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <functional>
#include <memory>

#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// A certificate with its chain is a few kilobytes; a store file this large
// is not one certbot wrote.
constexpr size_t kMaxCertFile = 1 << 20;

// Takes the oldest queued OpenSSL error and drops the rest, so that a later failure on this thread
// does not report a stale cause.
std::string opensslError(const char* what) {
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ::ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

base::Result<base::Time> notAfterOf(const std::string& pem) {
  // The BIO reads pem's own memory without a copy, so pem must outlive it. The cast to int holds
  // because certFileExpiry caps the size at 1 MiB.
  std::unique_ptr<BIO, decltype(&::BIO_free)> bio(::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                 ::BIO_free);
  if (!bio) return base::Error(opensslError("Zertifikat"));
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (::PEM_read_bio(bio.get(), &label, &header, &der, &len) != 1) {
    ::ERR_clear_error();
    return base::Error("ungültiges Argument: kein PEM-Block gefunden");
  }
  ::OPENSSL_free(label);
  ::OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(der, [](unsigned char* p) { ::OPENSSL_free(p); });

  // d2i_X509 moves p past what it parsed, so der keeps the start for freeing and the comparison
  // below can find leftover bytes.
  const unsigned char* p = der;
  std::unique_ptr<X509, decltype(&::X509_free)> cert(::d2i_X509(nullptr, &p, len), ::X509_free);
  if (!cert) return base::Error(opensslError("Zertifikat nicht lesbar"));
  if (p != der + len) return base::Error("Zertifikat nicht lesbar: Daten hinter dem Zertifikat");
  struct tm tm {};
  if (::ASN1_TIME_to_tm(::X509_get0_notAfter(cert.get()), &tm) != 1) {
    return base::Error(opensslError("Zertifikat: Ablaufdatum nicht lesbar"));
  }
  // The parsed fields are in UTC, hence timegm; mktime would shift the result by the server's time
  // zone.
  return base::Time::FromUnix(static_cast<int64_t>(::timegm(&tm)));
}

CertInfo entryFor(const std::string& name, const base::Result<base::Time>& expires) {
  CertInfo info;
  info.Domain = name;
  // Expires and Days keep their defaults here, so Error must be looked at first: Days is also 0
  // for a certificate less than a day from its expiry.
  if (expires.err) {
    info.Error = "Zertifikat nicht lesbar";
    return info;
  }
  info.Expires = expires.value;
  info.Days = daysLeft(info.Expires, base::Time::Now());
  return info;
}

// Invalid names are dropped, but keep their position: the test-mode sample
// of a name depends on where it stood in the request.
std::vector<CertInfo> entries(const std::vector<std::string>& names,
                              const std::function<base::Result<base::Time>(const std::string&, size_t)>& read) {
  std::vector<CertInfo> out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!ValidDomain(names[i])) continue;
    out.push_back(entryFor(names[i], read(names[i], i)));
  }
  return out;
}

struct ExpiryRequest {
  std::vector<std::string> Domains;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("domains", &ExpiryRequest::Domains)}; }
};

base::Result<base::json::Raw> sslExpiry(const base::json::Raw& params) {
  ExpiryRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  return agent::Reply(paths::DryRun() ? sampleCertInfos(req.Domains) : readCertInfos(req.Domains, kLiveDir));
}

}  // namespace

base::Result<base::Time> certFileExpiry(const std::string& path) {
  auto content = base::ReadFile(path);
  if (content.err) return content.err;
  if (content.value.size() > kMaxCertFile) return base::Error("ungültiges Argument: Datei zu groß: " + path);
  return notAfterOf(content.value);
}

base::Result<base::Time> certExpiry(const std::string& name) {
  return certFileExpiry(std::string(kLiveDir) + "/" + name + "/cert.pem");
}

int64_t daysLeft(const base::Time& expires, const base::Time& now) {
  // In nanoseconds the span of a far-off notAfter (9999-12-31) overflows 64 bits.
  const __int128 span = static_cast<__int128>(expires.Unix() - now.Unix()) * 1000000000 +
                        (expires.Nanos() - now.Nanos());
  constexpr __int128 day = static_cast<__int128>(86400) * 1000000000;
  // 36 hours left give 1, 12 hours left or 12 hours past give 0, and 36 hours past give -1.
  return static_cast<int64_t>(span / day);  // integer division cuts toward zero
}

std::vector<CertInfo> readCertInfos(const std::vector<std::string>& names, const std::string& liveDir) {
  return entries(names, [&](const std::string& name, size_t) {
    return certFileExpiry(liveDir + "/" + name + "/cert.pem");
  });
}

std::vector<CertInfo> sampleCertInfos(const std::vector<std::string>& names) {
  return entries(names, [](const std::string&, size_t position) -> base::Result<base::Time> {
    // In seconds: a long list would carry a span in nanoseconds past 64 bits.
    const base::Time now = base::Time::Now();
    // Positions 0, 1 and 2 give 60, 10 and -40 days. entryFor reads the clock again a moment
    // later, so Days usually comes out as 59, 9 and -40.
    const int64_t days = 60 - 50 * static_cast<int64_t>(position);
    return base::Time::FromUnix(now.Unix() + days * 86400, now.Nanos());
  });
}

void registerExpiryAction() { agent::Register("ssl.expiry", sslExpiry); }

}  // namespace hostagent
