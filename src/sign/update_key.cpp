// The update key is a build option: each executable links this file
// compiled with its own key (the vendor's for the program, a test key for
// the test builds), so nothing at run time can change which key counts.
#include "sign/sign.h"

#ifndef KOVRA_UPDATE_KEY
#error "KOVRA_UPDATE_KEY must name the Ed25519 public key (base64)"
#endif

namespace sign {

const char* UpdateKey() { return KOVRA_UPDATE_KEY; }

}  // namespace sign
