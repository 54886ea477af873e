// Ed25519 signatures over update manifests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sign {

// The 32 key bytes of a public key written as standard base64 (white space
// around it allowed); "ungültiger öffentlicher Schlüssel" otherwise.
base::Result<std::string> ParsePublic(std::string_view text);

// Whether signatureText (standard base64 of 64 bytes, white space around it
// allowed) is a plain Ed25519 signature of message under key. Anything that
// does not decode or check gives false.
bool Verify(std::string_view key, std::string_view message, std::string_view signatureText);

// The update key built into this program, as base64 text.
const char* UpdateKey();

}  // namespace sign
