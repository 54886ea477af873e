// The rules every FTP and SFTP login of the panel follows: the names of the
// extra accounts and the passwords of all logins. chpasswd reads
// "<name>:<password>" lines, which is why a password never holds a colon
// or a control character.
#pragma once

#include <string_view>

#include "base/error.h"

namespace hostagent {

// "f_" and the rest, the whole name matching ^[a-z][a-z0-9_]{2,24}$.
bool ValidAccountName(std::string_view name);

// 10 to 128 bytes, no code point below U+0020 nor U+007F, no ":". The
// caller skips an empty password (it leaves the old one in place).
base::Error checkLoginPassword(std::string_view password);

}  // namespace hostagent
