// The ACME webroot: certbot puts HTTP challenge files there for host names
// that no website serves (the mail host), and the default nginx site serves
// /.well-known/acme-challenge/ from it.
#pragma once

#include <string>

namespace hostagent {

// <PANEL_WWW or /var/www>/.kovra-acme
std::string acmeRoot();

}  // namespace hostagent
