// The FTPS allow-list: vsftpd lets in only the logins named in ftp-users.
// Every change reads the whole file, changes it in memory and writes it
// whole, under one lock of the agent, so that two changes at the same time
// never lose each other's name.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hostagent {

// The list in text with login added (on) or taken out: names trimmed, each
// once, sorted by bytes, every line ended by "\n"; an empty list is "\n".
std::string allowListWith(std::string_view text, const std::string& login, bool on);

// Rewrites the allow-list (also when nothing changed) and makes vsftpd
// reload, whose failure is ignored. In test mode the file is written for
// real and nothing is reloaded.
base::Error setFTPUser(const std::string& login, bool on);

}  // namespace hostagent
