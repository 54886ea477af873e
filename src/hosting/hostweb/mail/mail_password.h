// Mailbox password hashes, made in the web process: only the hash is stored
// and sent to the agent, which hands it to Dovecot's user list.
#pragma once

#include <string>
#include <string_view>

namespace hostweb {

// Dovecot's SSHA512: "{SSHA512}" and Base64 of SHA-512(password + salt)
// followed by the 16-byte salt; a new random salt on every call.
std::string HashMailPassword(std::string_view password);

// The same with a given salt.
std::string hashMailPasswordWithSalt(std::string_view password, std::string_view salt);

}  // namespace hostweb
