/*
 * Turns stored records into the description the agent applies, and answers which parent's wildcard
 * certificate covers a host.
 */
#include "hosting/hostweb/sites/site_spec.h"

namespace hostweb {

// Copied field by field, so a new setting reaches the agent only once it is added here.
hostagent::DomainSpec specOf(const store::Domain& d) {
  hostagent::DomainSpec s;
  s.Domain = d.Name;
  s.PHP = d.PHP;
  s.WWW = d.WWW;
  s.SSL = d.SSL;
  s.PHPSettings = d.PHPSettings;
  s.PHPExtra = d.PHPExtra;
  s.NginxExtra = d.NginxExtra;
  s.NoHarden = d.NoHarden;
  s.AllowFuncs = d.AllowFuncs;
  s.DocRoot = d.DocRoot;
  s.CertName = d.CertName;
  s.NoHTTPSRedirect = d.NoHTTPSRedirect;
  s.NoHSTS = d.NoHSTS;
  s.Canonical = d.Canonical;
  s.Forward = d.Forward;
  s.Redirects = d.Redirects;
  return s;
}

std::string wildcardParent(const store::Data& d, const std::string& host) {
  for (const auto& site : d.Domains) {
    if (!site.SSL || !site.Wildcard) continue;
    const std::string suffix = "." + site.Name;
    // For site example.com, a.example.com leaves the label "a" and matches; x.a.example.com leaves
    // "x.a", whose dot rules it out. The size test also keeps the subtraction from wrapping.
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string label = host.substr(0, host.size() - suffix.size());
    if (label.find('.') == std::string::npos) return site.Name;
  }
  return "";
}

std::string wwwNotCovered(const std::string& domain, const std::string& parent) {
  return "Das Wildcard-Zertifikat *." + parent + " deckt www." + domain + " nicht ab – www ist für diese Subdomain nicht möglich";
}

}  // namespace hostweb
