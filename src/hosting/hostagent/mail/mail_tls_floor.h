// The lowest TLS version the mail server accepts: TLS 1.2 wherever the
// panel sets a protocol list. An administrator may have set a stricter one
// himself (TLS 1.3 only, say, with postconf -e or in Dovecot's files); it
// is read as the server reads it and kept, and only a lower one is raised,
// so that the panel never lowers a floor.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hostagent {

// The panel's own value of Postfix's protocol lists: TLS 1.2 and later.
inline constexpr const char* kPostfixTLSFloor = "!SSLv2,!SSLv3,!TLSv1,!TLSv1.1";
// The Postfix settings that hold such a list and that the panel sets.
inline constexpr const char* kPostfixMandatoryTLS = "smtpd_tls_mandatory_protocols";
inline constexpr const char* kPostfixOpportunisticTLS = "smtpd_tls_protocols";

// Whether Postfix, reading the list as it does, accepts no TLS version
// below 1.2. A list it cannot read is not (Postfix then switches TLS off).
bool postfixTLSAtFloor(std::string_view list);
// The list with TLS 1.0 and 1.1 taken out, everything else it says kept (a
// ceiling, an excluded newer version); the panel's own value when nothing
// of the list is left to keep. The list itself when it is at the floor.
std::string raisePostfixTLS(std::string_view list);

// What a "name=value" list of Postfix settings becomes on a server whose
// settings are now these ("name" → value as postconf prints it): every
// protocol list whose current value is at the floor is left out, so that
// it stays, and one below it is raised. A setting not in the map is taken
// as it is in the list.
std::vector<std::string> keepStricterTLS(const std::vector<std::string>& settings,
                                         const std::map<std::string, std::string>& current);

// Dovecot's ssl_min_protocol for its drop-in: TLSv1.2, or the current value
// when that is stricter (TLSv1.3, LATEST).
std::string dovecotMinProtocol(std::string_view current);

}  // namespace hostagent
