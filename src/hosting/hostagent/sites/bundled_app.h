// A web application the panel brings along (phpMyAdmin, webmail), served
// from a PHP-FPM pool and an nginx site of its own: both written, tested by
// the servers' own checks, taken back where refused, and reloaded.
#pragma once

#include <string>
#include <vector>

#include "agent/runner.h"
#include "base/error.h"

namespace hostagent {

// What sets one application's PHP-FPM pool apart; it runs as www-data,
// started on demand, and listens on /run/php/<program>-<name>.sock.
struct BundledPool {
  std::string name;                   // the pool is <program>-<name>
  std::string title;                  // named in the first line
  std::vector<std::string> settings;  // further lines, such as "pm.max_children = 6"
};
std::string bundledPool(const BundledPool& pool);

// What sets one application's nginx site apart; it answers over TLS on a
// port of its own, hands PHP to the pool of the same name and keeps the
// application's framing and referrer to itself.
struct BundledSite {
  std::string name;  // the pool's name
  std::string title;
  int port = 0;
  std::string cert, key;  // the certificate pair's files
  std::string root;
  std::string maxBody;               // client_max_body_size, such as "256m"
  std::vector<std::string> denied;   // patterns of paths refused with 403
};
std::string bundledSite(const BundledSite& site);

struct BundledApp {
  std::string name;  // the files are named as a site of this name
  std::string pool;  // the PHP-FPM pool's text
  std::string site;  // the nginx site's text
};

// Puts the pool under phpVersion alone (a copy left under another version
// would listen on the same socket), writes pool and site and enables the
// site; a pool php-fpm refuses is removed, a site nginx refuses is disabled
// again, and the refusal is returned. Then reloads the PHP-FPM versions it
// touched and nginx.
base::Error applyBundledApp(agent::Writer& log, const BundledApp& app, const std::string& phpVersion);

}  // namespace hostagent
