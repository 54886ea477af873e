/*
 * Serves the DNS check over HTTP; the check is passed in as a function, so the handler itself does
 * only validation and JSON output.
 */
#include "hosting/hostweb/dns/dns_routes.h"

#include "base/text.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "web/helpers.h"

namespace hostweb {

web::Handler dnsCheckHandler(std::function<DNSCheck(const std::string&)> check) {
  return [check = std::move(check)](web::Request& r, web::Response& w) {
    // Trimmed and lower-cased before validation, so " Example.COM " is checked as "example.com".
    const std::string domain = base::ToLower(base::TrimSpace(r.query("domain")));
    if (!hostagent::ValidDomain(domain)) {
      web::Fail(w, 400, "ungültiger Domainname");
      return;
    }
    web::WriteJSON(w, 200, check(domain));
  };
}

void dnsRoutes(web::Server& server, web::Router& router) {
  router.handle("GET /api/dns/check",
                server.Auth(dnsCheckHandler([](const std::string& domain) { return CheckDNS(domain); })));
}

}  // namespace hostweb
