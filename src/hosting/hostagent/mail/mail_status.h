// Whether the mail server is installed and running, whether the mail host
// has a valid certificate and the webmail is enabled.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "base/json.h"

namespace hostagent {

struct MailStatus {
  bool Installed = false;
  std::map<std::string, std::string> Services;  // unit -> `systemctl is-active`
  std::string Hostname;
  bool CertOK = false;
  std::string CertUntil;  // RFC 3339
  bool Webmail = false;
  int64_t WebmailPort = 0;
  bool Antivirus = false;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using S = MailStatus;
    return std::tuple{json::field("installed", &S::Installed),     json::field("services", &S::Services),
                      json::field("hostname", &S::Hostname),       json::field("cert_ok", &S::CertOK),
                      json::omitEmpty("cert_until", &S::CertUntil), json::field("webmail", &S::Webmail),
                      json::field("webmail_port", &S::WebmailPort), json::field("antivirus", &S::Antivirus)};
  }
};

// The services map from what `systemctl is-active` printed for each unit
// (the text as read, untrimmed), and whether ClamAV runs: a ClamAV that is
// not there or stopped is left out.
void fillServices(MailStatus& s, const std::map<std::string, std::string>& printed);

// A host name that is no valid domain name is reported but not looked up.
MailStatus mailStatus(const std::string& host);

// Registers mail.status.
void registerMailStatusAction();

}  // namespace hostagent
