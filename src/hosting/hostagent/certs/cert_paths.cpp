/*
 * Picks the Let's Encrypt pair when stat finds the host's fullchain.pem, else the pair in the
 * panel's tls folder, which an empty host gets at once.
 */
#include "hosting/hostagent/certs/cert_paths.h"

#include <sys/stat.h>

#include "paths/paths.h"

namespace hostagent {

std::pair<std::string, std::string> certPaths(const std::string& host) {
  if (!host.empty()) {
    const std::string live = "/etc/letsencrypt/live/" + host;
    struct stat st;
    if (::stat((live + "/fullchain.pem").c_str(), &st) == 0) return {live + "/fullchain.pem", live + "/privkey.pem"};
  }
  const std::string tls = paths::Join(paths::Etc(), "tls");
  return {tls + "/cert.pem", tls + "/key.pem"};
}

}  // namespace hostagent
