/*
 * Builds the list of DNS records for one mail domain from its name, its mail host and its DKIM
 * value, in a fixed order, leaving out the DKIM entry when that value is empty.
 */
#include "hosting/hostweb/mail/mail_dns.h"

namespace hostweb {

std::vector<MailDNSRecord> mailDNSRecords(const std::string& domain, const std::string& host,
                                          const std::string& dkimValue) {
  // As a record's target the host ends in a dot, which makes it an absolute name in a zone file;
  // inside the SPF text it takes none.
  std::vector<MailDNSRecord> out = {
      {"MX", domain, "10 " + host + ".", "Wohin E-Mails für die Domain zugestellt werden"},
      {"TXT", domain, "v=spf1 mx a:" + host + " ~all", "SPF – welche Server für die Domain senden dürfen"},
  };
  if (!dkimValue.empty()) {
    out.push_back({"TXT", "mail._domainkey." + domain, dkimValue, "DKIM – digitale Unterschrift ausgehender Mails"});
  }
  out.push_back({"TXT", "_dmarc." + domain, "v=DMARC1; p=quarantine; adkim=r; aspf=r; rua=mailto:postmaster@" + domain,
                 "DMARC – was Empfänger mit gefälschten Mails tun"});
  out.push_back({"CNAME", "autoconfig." + domain, host + ".", "optional – hilft Mailprogrammen bei der Einrichtung"});
  return out;
}

}  // namespace hostweb
