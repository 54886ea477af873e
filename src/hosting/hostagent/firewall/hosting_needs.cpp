/*
 * Works out which ports the hosting wants open and offers the list to the firewall. hostingNeeds()
 * probes the server, fills a HostingPresence and passes it to needsFor(), which depends on nothing
 * but that struct and so can be tested without a server.
 */
#include "hosting/hostagent/firewall/hosting_needs.h"

#include <sys/stat.h>

#include <mutex>
#include <string>

#include "hosting/hostagent/db/db_server.h"
#include "hosting/hostagent/ftp/ftp_status.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// stat follows links, so a dangling link counts as absent, as does a path that cannot be examined.
bool exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

}  // namespace

std::vector<agent::FWNeed> needsFor(const HostingPresence& p) {
  std::vector<agent::FWNeed> out{{"80/tcp", "Websites (HTTP)"}, {"443/tcp", "Websites (HTTPS)"}};
  if (p.pma) out.push_back({std::to_string(kPMAPort) + "/tcp", "phpMyAdmin"});
  if (p.mail) {
    out.insert(out.end(), {{"25/tcp", "E-Mail (SMTP)"},
                           {"465/tcp", "E-Mail (SMTPS)"},
                           {"587/tcp", "E-Mail (Submission)"},
                           {"993/tcp", "E-Mail (IMAPS)"},
                           {"995/tcp", "E-Mail (POP3S)"},
                           {"143/tcp", "E-Mail (IMAP)"},
                           {"110/tcp", "E-Mail (POP3)"},
                           {"4190/tcp", "E-Mail-Filter (Sieve)"}});
  }
  if (p.ftp) {
    out.push_back({"21/tcp", "FTP (TLS)"});
    // The passive ports form one range entry, written lowest:highest/tcp.
    out.push_back({std::to_string(kFTPPassiveMin) + ":" + std::to_string(kFTPPassiveMax) + "/tcp", "FTP Datenkanal"});
  }
  if (p.webmail) out.push_back({"8445/tcp", "Webmail"});
  return out;
}

// The environment switch is read only in test mode and can only add mail, not hide an installed
// server.
bool mailPresent(bool postfixFile) {
  if (postfixFile) return true;
  return paths::DryRun() && paths::Env("PANEL_TEST_MAIL") == "1";
}

std::vector<agent::FWNeed> hostingNeeds() {
  HostingPresence p;
  p.pma = dbStatus().PMA;
  p.mail = mailPresent(exists("/usr/sbin/postfix"));
  p.ftp = ftpStatus().Installed;
  p.webmail = exists("/etc/nginx/sites-enabled/kovra-webmail.conf");
  return needsFor(p);
}

void registerFirewallNeeds() {
  // Init runs in every role and again in tests; the list must hold it once.
  static std::once_flag once;
  // Registers the function rather than its result, so the server is not probed at this point.
  std::call_once(once, [] { agent::AddFWNeedProvider(hostingNeeds); });
}

}  // namespace hostagent
