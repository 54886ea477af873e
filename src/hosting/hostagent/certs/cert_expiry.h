// How long the issued certificates are still valid. Only root can read the
// certificate store, so the web side asks the agent by certificate name.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/times.h"

namespace hostagent {

struct CertInfo {
  std::string Domain;  // the certificate name as asked
  base::Time Expires;  // notAfter; the zero time when unreadable
  int64_t Days = 0;    // whole days left, cut toward zero
  std::string Error;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("domain", &CertInfo::Domain), json::field("expires", &CertInfo::Expires),
                      json::field("days", &CertInfo::Days), json::omitEmpty("error", &CertInfo::Error)};
  }
};

// Where certbot keeps the certificates: <liveDir>/<name>/cert.pem.
inline constexpr const char* kLiveDir = "/etc/letsencrypt/live";

// The notAfter time of /etc/letsencrypt/live/<name>/cert.pem.
base::Result<base::Time> certExpiry(const std::string& name);
// The notAfter time of the first PEM block of a file, whatever its label.
base::Result<base::Time> certFileExpiry(const std::string& path);

// Whole days from now until expires, cut toward zero (negative once past).
int64_t daysLeft(const base::Time& expires, const base::Time& now);

// The entries of the valid names, read below liveDir.
std::vector<CertInfo> readCertInfos(const std::vector<std::string>& names, const std::string& liveDir);
// Test mode: made-up expiries by position in the request, no file read.
std::vector<CertInfo> sampleCertInfos(const std::vector<std::string>& names);

// Registers ssl.expiry.
void registerExpiryAction();

}  // namespace hostagent
