// The hosting's ports for the firewall, by what is installed.
#include "hosting/hostagent/firewall/hosting_needs.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/fw_needs.h"
#include "hosting/hostagent/init.h"

namespace {

// Joins port and comment into one string, so that comparing two lists checks the content and the
// order at once.
std::vector<std::string> ports(const std::vector<agent::FWNeed>& needs) {
  std::vector<std::string> out;
  for (const auto& n : needs) out.push_back(n.Port + " " + n.Comment);
  return out;
}

TEST(HostingNeeds, InTheFixedOrderByWhatIsInstalled) {
  const std::vector<std::string> web = {"80/tcp Websites (HTTP)", "443/tcp Websites (HTTPS)"};
  const std::vector<std::string> mail = {
      "25/tcp E-Mail (SMTP)",  "465/tcp E-Mail (SMTPS)", "587/tcp E-Mail (Submission)", "993/tcp E-Mail (IMAPS)",
      "995/tcp E-Mail (POP3S)", "143/tcp E-Mail (IMAP)",  "110/tcp E-Mail (POP3)",       "4190/tcp E-Mail-Filter (Sieve)"};
  const std::vector<std::string> ftp = {"21/tcp FTP (TLS)", "40000:40100/tcp FTP Datenkanal"};
  // With every flag off the two web ports remain, so they depend on nothing that is installed.
  EXPECT_EQ(ports(hostagent::needsFor({})), web);

  std::vector<std::string> all = web;
  all.push_back("8444/tcp phpMyAdmin");
  all.insert(all.end(), mail.begin(), mail.end());
  all.insert(all.end(), ftp.begin(), ftp.end());
  all.push_back("8445/tcp Webmail");
  // With all four flags set the groups follow in a fixed order: web, phpMyAdmin, mail, FTP,
  // webmail.
  EXPECT_EQ(ports(hostagent::needsFor({true, true, true, true})), all);

  std::vector<std::string> ftpWebmail = web;
  ftpWebmail.insert(ftpWebmail.end(), ftp.begin(), ftp.end());
  ftpWebmail.push_back("8445/tcp Webmail");
  // The last two flags alone add FTP and webmail; the groups left out leave no gap and do not
  // change the order.
  EXPECT_EQ(ports(hostagent::needsFor({false, false, true, true})), ftpWebmail);
}

// Mail counts as present when Postfix is there, or when test mode is on and the switch is exactly
// "1". So "yes" does not count, "1" outside test mode does not either, and "0" cannot hide a
// Postfix that is there.
TEST(HostingNeeds, TheMailSwitchCountsOnlyInTestMode) {
  struct Case {
    const char* dryRun;
    const char* testMail;
    bool postfix;
    bool mail;
  } cases[] = {
      {"1", "1", false, true},  {"1", "yes", false, false}, {"1", nullptr, false, false},
      {nullptr, "1", false, false}, {nullptr, "0", true, true}, {"1", "0", true, true},
  };
  for (const auto& c : cases) {
    // A null pointer in the table means that the variable is not set at all, and setenv must not
    // be given one as its value.
    c.dryRun ? ::setenv("PANEL_DRYRUN", c.dryRun, 1) : ::unsetenv("PANEL_DRYRUN");
    c.testMail ? ::setenv("PANEL_TEST_MAIL", c.testMail, 1) : ::unsetenv("PANEL_TEST_MAIL");
    EXPECT_EQ(hostagent::mailPresent(c.postfix), c.mail) << (c.dryRun ? "test mode " : "") << (c.testMail ? c.testMail : "-");
  }
  ::unsetenv("PANEL_DRYRUN");
  ::unsetenv("PANEL_TEST_MAIL");
}

// Init may run again in the same process. A second provider would list the hosting's ports twice.
TEST(HostingNeeds, RegisteredOnceHowEverOftenTheAgentStarts) {
  hostagent::Init();
  hostagent::Init();
  const auto& providers = agent::FWNeedProviders();
  // An assertion that ends the test, because the first provider is called below.
  ASSERT_EQ(providers.size(), 1u);
  ::setenv("PANEL_DRYRUN", "1", 1);
  ::setenv("PANEL_TEST_MAIL", "1", 1);
  // The variables are set after Init, so the provider has to look at what is installed when it is
  // called, not when it was registered.
  auto needs = providers[0]();
  ::unsetenv("PANEL_DRYRUN");
  ::unsetenv("PANEL_TEST_MAIL");
  auto listed = ports(needs);
  // Only the first entry is pinned by position; what else is listed depends on the machine, so the
  // mail port is searched for.
  EXPECT_EQ(listed[0], "80/tcp Websites (HTTP)");
  EXPECT_NE(std::find(listed.begin(), listed.end(), "25/tcp E-Mail (SMTP)"), listed.end());
}

}  // namespace
