// The mail host's own Let's Encrypt certificate, through the shared ACME
// webroot that the default site serves; Postfix and Dovecot are switched to
// it. Later renewals reload both through the deploy hook of the installation.
#pragma once

#include <string>
#include <string_view>

#include "agent/runner.h"
#include "base/error.h"

namespace hostagent {

// Dovecot's drop-in with its ssl_cert and ssl_key lines pointing at the pair.
std::string switchDovecotCert(std::string_view dropIn, const std::string& cert, const std::string& key);

base::Error mailCert(agent::Writer& log, const std::string& host, const std::string& email);

// Registers mail.cert.
void registerMailCertAction();

}  // namespace hostagent
