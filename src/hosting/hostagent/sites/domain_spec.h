// The complete description of one website as the web side sends it to the
// agent with every change (the agent keeps no list of sites), its
// normalisation and validation, and the helpers every hosting area uses to
// name things.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/records.h"

namespace hostagent {

struct DomainSpec {
  std::string Domain;
  std::string PHP;
  bool WWW = false;
  bool SSL = false;
  std::map<std::string, std::string> PHPSettings;
  std::string PHPExtra;
  std::string NginxExtra;
  bool NoHarden = false;
  std::vector<std::string> AllowFuncs;
  std::string DocRoot;
  std::string CertName;
  bool NoHTTPSRedirect = false;
  bool NoHSTS = false;
  std::string Canonical;
  std::optional<store::Forward> Forward;
  std::vector<store::Redirect> Redirects;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using D = DomainSpec;
    return std::tuple{json::field("domain", &D::Domain),
                      json::field("php", &D::PHP),
                      json::field("www", &D::WWW),
                      json::field("ssl", &D::SSL),
                      json::omitEmpty("php_settings", &D::PHPSettings),
                      json::omitEmpty("php_extra", &D::PHPExtra),
                      json::omitEmpty("nginx_extra", &D::NginxExtra),
                      json::omitEmpty("no_harden", &D::NoHarden),
                      json::omitEmpty("allow_funcs", &D::AllowFuncs),
                      json::omitEmpty("docroot", &D::DocRoot),
                      json::omitEmpty("cert_name", &D::CertName),
                      json::omitEmpty("no_https_redirect", &D::NoHTTPSRedirect),
                      json::omitEmpty("no_hsts", &D::NoHSTS),
                      json::omitEmpty("canonical", &D::Canonical),
                      json::omitEmpty("forward", &D::Forward),
                      json::omitEmpty("redirects", &D::Redirects)};
  }

  // The certificate the site uses: CertName when set, else its own name.
  const std::string& certName() const { return CertName.empty() ? Domain : CertName; }

  // Normalises the description in place and checks it; the first error found.
  base::Error validate();
};

// An acceptable site name exactly as given (no trimming, no case folding).
bool ValidDomain(std::string_view name);

// The Linux user that owns and runs a site: w_ and the name with "." and "-"
// turned into "_", shortened with a digest of the name beyond 32 characters.
std::string SysUser(std::string_view domain);

// "" or "public" followed by at most five folder names.
base::Error ValidDocRoot(std::string_view docRoot);

// The installed PHP-FPM versions, sorted as text ("8.2", "8.3"); in test
// mode always 8.2 and 8.3.
std::vector<std::string> phpVersions();

}  // namespace hostagent
