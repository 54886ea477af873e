// The mail server's state as the agent reports it (mail.status).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "base/json.h"

namespace hostweb {

struct MailStatus {
  bool Installed = false;
  std::map<std::string, std::string> Services;
  std::string Hostname;
  bool CertOK = false;
  std::string CertUntil;
  bool Webmail = false;
  int64_t WebmailPort = 0;
  bool Antivirus = false;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    using S = MailStatus;
    return std::tuple{json::field("installed", &S::Installed),  json::field("services", &S::Services),
                      json::field("hostname", &S::Hostname),    json::field("cert_ok", &S::CertOK),
                      json::omitEmpty("cert_until", &S::CertUntil), json::field("webmail", &S::Webmail),
                      json::field("webmail_port", &S::WebmailPort), json::field("antivirus", &S::Antivirus)};
  }
};

// The agent's answer for the host name; everything empty, false or 0 when
// the agent cannot be asked.
MailStatus mailStatus(const std::string& hostname);

}  // namespace hostweb
