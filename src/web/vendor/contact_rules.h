// What a contact record must look like before it is stored.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/records.h"

namespace web {

// The first limit bytes of s, shortened further so that no UTF-8 sequence
// is cut in two.
std::string cutAtCharacter(std::string_view s, size_t limit);

// White space off both ends of every member, each cut to its greatest
// length: name, company, street, city and country 120 bytes, email 200,
// zip 12, phone 30.
void tidyContact(store::Contact& c);

// One bare address as RFC 5322 writes it (dot-atom "@" dot-atom): no
// display name, no angle brackets, no quoted local part, no comment.
bool bareMailAddress(std::string_view s);

// "ungültige E-Mail-Adresse" or "ungültige Telefonnummer", else no error.
// An empty address or number is allowed.
base::Error checkContact(const store::Contact& c);

}  // namespace web
