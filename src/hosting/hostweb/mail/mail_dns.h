// The DNS records a mail domain is told to publish: where its mail goes
// (MX), who may send it (SPF), the public half of its signing key (DKIM),
// what receivers do with forgeries (DMARC) and the mail clients' set-up.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace hostweb {

struct MailDNSRecord {
  std::string Type, Name, Value, Hint;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("type", &MailDNSRecord::Type), json::field("name", &MailDNSRecord::Name),
                      json::field("value", &MailDNSRecord::Value), json::field("hint", &MailDNSRecord::Hint)};
  }
};

// The records of a domain whose mail host is host; the DKIM record only
// with a key's value.
std::vector<MailDNSRecord> mailDNSRecords(const std::string& domain, const std::string& host,
                                          const std::string& dkimValue);

}  // namespace hostweb
