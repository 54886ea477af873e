#include "hosting/hostagent/init.h"

#include "hosting/hostagent/backup/backup_actions.h"
#include "hosting/hostagent/certs/cert_expiry.h"
#include "hosting/hostagent/cron/cron_actions.h"
#include "hosting/hostagent/db/databases.h"
#include "hosting/hostagent/files/fm_actions.h"
#include "hosting/hostagent/ftp/ftp_actions.h"
#include "hosting/hostagent/firewall/hosting_needs.h"
#include "hosting/hostagent/logstats/stats_actions.h"
#include "hosting/hostagent/logstats/user_agents.h"
#include "hosting/hostagent/mail/mail_actions.h"
#include "hosting/hostagent/sites/domains.h"
#include "hosting/hostagent/sites/pages.h"
#include "hosting/hostagent/patterns.h"
#include "hosting/hostagent/php/php_conf.h"
#include "hosting/hostagent/php/php_versions.h"
#include "hosting/hostagent/serverconf/mariadb_settings.h"
#include "hosting/hostagent/sites/redirects.h"
#include "hosting/hostagent/shots/shots.h"
#include "hosting/hostagent/sites/site_settings.h"
#include "hosting/hostagent/certs/ssl_issue.h"
#include "hosting/hostagent/certs/ssl_wildcard.h"
#include "hosting/hostagent/dns/dnsapi_actions.h"

namespace hostagent {

void Init() {
  // Fixed data, by feature: pages, redirects, site settings. The compiled
  // patterns and bot rules are built at their first use instead: most
  // processes of the program (the web process, the helper modes) never use
  // them, and compiling them costs a few megabytes of heap.
  (void)pageStyle();
  prepareRedirects();
  prepareSiteSettings();

  // Registration, in the same order.
  registerDomainActions();
  registerIssueAction();
  registerPageActions();
  registerExpiryAction();
  registerShotActions();
  registerCronActions();
  registerDBActions();
  registerStatsActions();
  registerDNSAPIActions();
  registerWildcardAction();
  registerMailActions();
  registerPHPVersionActions();
  registerMariaDBSettingActions();
  registerPHPConfActions();
  registerFileActions();
  registerFTPActions();
  registerBackupActions();
  registerFirewallNeeds();
}

}  // namespace hostagent
