/*
 * Tests names by prefix and pattern, and passwords by byte length, code points and the colon.
 */
#include "hosting/hostagent/ftp/login_rules.h"

#include "base/text.h"
#include "hosting/hostagent/patterns.h"

namespace hostagent {

bool ValidAccountName(std::string_view name) {
  return name.substr(0, 2) == "f_" && matches(patterns().accountName, name);
}

base::Error checkLoginPassword(std::string_view password) {
  if (password.size() < 10 || password.size() > 128) return base::Error("Passwort muss 10–128 Zeichen haben");
  // Steps by whole code points, so the bytes of "ü" are never judged singly, though the length
  // above counts them as two.
  for (size_t i = 0; i < password.size();) {
    size_t len = 1;
    const char32_t r = base::DecodeRune(password, i, len);
    if (r < 0x20 || r == 0x7F) return base::Error("Passwort enthält ungültige Zeichen");
    i += len;
  }
  if (password.find(':') != std::string_view::npos) return base::Error("Passwort darf keinen Doppelpunkt enthalten");
  return {};
}

}  // namespace hostagent
