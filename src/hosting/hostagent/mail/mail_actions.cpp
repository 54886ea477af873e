/*
 * Puts the registration of the mail features behind one call, so that a caller needs neither their
 * headers nor their names.
 */
#include "hosting/hostagent/mail/mail_actions.h"

#include "hosting/hostagent/mail/mail_antivirus.h"
#include "hosting/hostagent/mail/mail_apply.h"
#include "hosting/hostagent/mail/mail_cert.h"
#include "hosting/hostagent/mail/mail_dkim.h"
#include "hosting/hostagent/mail/mail_install.h"
#include "hosting/hostagent/mail/mail_log.h"
#include "hosting/hostagent/mail/mail_queue.h"
#include "hosting/hostagent/mail/mail_status.h"
#include "hosting/hostagent/mail/mail_usage.h"
#include "hosting/hostagent/mail/webmail.h"

namespace hostagent {

// Each feature registers its own handlers; a new one needs its include above and its call here to
// be reachable through this function.
void registerMailActions() {
  registerMailStatusAction();
  registerMailInstallAction();
  registerMailApplyAction();
  registerMailCertAction();
  registerWebmailAction();
  registerMailAntivirusAction();
  registerMailDKIMAction();
  registerMailQueueActions();
  registerMailLogAction();
  registerMailUsageActions();
}

}  // namespace hostagent
