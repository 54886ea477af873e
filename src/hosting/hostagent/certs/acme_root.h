// The ACME webroot: certbot puts HTTP challenge files there for host names
// that no website serves (the mail host), and the default nginx site serves
// /.well-known/acme-challenge/ from it.
#pragma once

#include <string>

namespace hostagent {

// <PANEL_WWW or /var/www>/.kovra-acme
std::string acmeRoot();

// The challenge location of every site's nginx file. certbot (root) writes
// the challenge files and follows links on its way; in a document root the
// site user could plant them, so the files go to this root-owned folder and
// every site serves them from there.
std::string acmeLocation();

}  // namespace hostagent
