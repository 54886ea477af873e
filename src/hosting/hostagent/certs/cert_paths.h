// Which certificate and key a service of the server (the mail host, the FTPS
// server) uses for a host name: the Let's Encrypt pair when there is one,
// else the panel's own pair.
#pragma once

#include <string>

namespace hostagent {

struct CertPair {
  std::string Cert;
  std::string Key;
};

// For an empty host name, or one without /etc/letsencrypt/live/<host>/
// fullchain.pem: <PANEL_ETC or /etc/kovra>/tls/cert.pem and key.pem.
CertPair certPaths(const std::string& host);

}  // namespace hostagent
