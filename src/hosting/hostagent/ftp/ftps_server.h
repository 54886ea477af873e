// The FTPS server: vsftpd set up to accept logins only over explicit TLS,
// each login locked into its home, passive data connections on a fixed port
// range; logins are ordinary Linux users through a PAM service of the panel
// and must be on the allow-list.
#pragma once

#include <string>

#include "agent/runner.h"
#include "base/error.h"

namespace hostagent {

// The managed /etc/vsftpd.conf for the given certificate and key.
std::string vsftpdConfig(const std::string& cert, const std::string& key);
// /etc/pam.d/kovra-ftp: no shell check, the sites' users have none.
std::string ftpPAMService();
// "kovra-ftp"
std::string ftpPAMName();

// The body of the ftp.setup job: installs vsftpd when missing, writes its
// configuration and PAM service, (re)starts it and opens its ports.
base::Error ftpSetup(agent::Writer& log);

// Registers ftp.status, ftp.setup and ftp.domain.
void registerFTPSActions();

}  // namespace hostagent
