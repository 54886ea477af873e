#include "hosting/hostagent/init.h"

#include "hosting/hostagent/cert_expiry.h"
#include "hosting/hostagent/domains.h"
#include "hosting/hostagent/pages.h"
#include "hosting/hostagent/patterns.h"
#include "hosting/hostagent/redirects.h"
#include "hosting/hostagent/site_settings.h"
#include "hosting/hostagent/ssl_issue.h"

namespace hostagent {

void Init() {
  // Fixed data, by feature: domains, pages, redirects, site settings.
  preparePatterns();
  (void)pageStyle();
  prepareRedirects();
  prepareSiteSettings();

  // Registration, in the same order.
  registerDomainActions();
  registerIssueAction();
  registerPageActions();
  registerExpiryAction();
}

}  // namespace hostagent
