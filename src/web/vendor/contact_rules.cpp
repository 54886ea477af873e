#include "web/vendor/contact_rules.h"

#include <cctype>
#include <cstring>

#include "base/text.h"

namespace web {
namespace {

bool atext(unsigned char c) {
  // Bytes of multi-byte UTF-8 characters count as atext (RFC 6532); the
  // JSON reader has already refused text that is not UTF-8.
  return std::isalnum(c) || c >= 0x80 || (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

// Atoms of atext joined by single dots, none empty.
bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!atext(c)) {
      return false;
    }
  }
  return true;
}

void tidy(std::string& field, size_t limit) {
  field = cutAtCharacter(base::TrimSpace(field), limit);
  field = std::string(base::TrimSpace(field));  // a cut may end on a blank
}

}  // namespace

std::string cutAtCharacter(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

void tidyContact(store::Contact& c) {
  for (std::string* f : {&c.Name, &c.Company, &c.Street, &c.City, &c.Country}) tidy(*f, 120);
  tidy(c.Email, 200);
  tidy(c.Zip, 12);
  tidy(c.Phone, 30);
}

bool bareMailAddress(std::string_view s) {
  const size_t at = s.rfind('@');
  return at != std::string_view::npos && dotAtom(s.substr(0, at)) && dotAtom(s.substr(at + 1));
}

base::Error checkContact(const store::Contact& c) {
  if (!c.Email.empty() && !bareMailAddress(c.Email)) return base::Error("ungültige E-Mail-Adresse");
  for (unsigned char ch : c.Phone) {
    if (ch == 0 || (!std::isdigit(ch) && std::strchr(" +()/.-", ch) == nullptr)) return base::Error("ungültige Telefonnummer");
  }
  if (c.Phone.size() > 30) return base::Error("ungültige Telefonnummer");
  return {};
}

}  // namespace web
