// The DKIM key of a mail domain (selector "mail", 2048 bits), made by
// rspamadm on the first request and kept where rspamd's signing settings
// look for it; the reply is the TXT value the domain publishes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hostagent {

// The private key of a domain; the DNS record text lies beside it as <key>.txt.
std::string dkimKeyPath(const std::string& domain);

// The record value: the texts inside the double quotes of the record file,
// joined in order.
std::string joinQuoted(std::string_view record);

// dir holds the keys (kDKIMDir outside the tests).
base::Result<std::string> dkimKey(const std::string& domain, const std::string& dir);

// Registers mail.dkim.
void registerMailDKIMAction();

}  // namespace hostagent
