// The HTTPS certificate of `kovra serve`: cert.pem and key.pem in the folder
// tls of the configuration directory. A pair an administrator put there is
// used as it is; when the pair is missing or unusable a self-signed one
// takes its place (the old files are kept as cert.pem.bak and key.pem.bak).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace web {

// A certificate (chain) and its private key as PEM texts.
struct TLSPair {
  std::string certPEM;
  std::string keyPEM;
};

// Reads both files and checks that they hold a certificate and the private
// key that belongs to it.
base::Result<TLSPair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile);

base::Result<TLSPair> loadOrCreateCert();

// 127.0.0.1 first, then every non-loopback address of the host's interfaces
// in the order the system lists them.
std::vector<std::string> localIPs();

}  // namespace web
