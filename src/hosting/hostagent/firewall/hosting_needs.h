// The ports the hosting adds to the firewall's list of needs: the websites
// always, phpMyAdmin, mail, FTPS and webmail while they are installed.
#pragma once

#include <vector>

#include "agent/fw_needs.h"

namespace hostagent {

struct HostingPresence {
  bool pma = false;
  bool mail = false;
  bool ftp = false;
  bool webmail = false;
};

// In the fixed order web, phpMyAdmin, mail, FTP, webmail.
std::vector<agent::FWNeed> needsFor(const HostingPresence& p);
// Whether the mail ports count: the mail server's program is there, or in
// test mode the switch PANEL_TEST_MAIL=1 stands in for it.
bool mailPresent(bool postfixFile);
// Looks at the server afresh on every call; never fails.
std::vector<agent::FWNeed> hostingNeeds();

// Appends hostingNeeds to the firewall's providers; once, at start-up.
void registerFirewallNeeds();

}  // namespace hostagent
