#include "hosting/hostagent/ftp/ftp_actions.h"

#include "agent/start_tasks.h"
#include "hosting/hostagent/ftp/accounts.h"
#include "hosting/hostagent/ftp/accounts_at_start.h"
#include "hosting/hostagent/ftp/ftps_server.h"
#include "hosting/hostagent/ftp/sftp_confinement.h"
#include "hosting/hostagent/ftp/sftp_sessions.h"

namespace hostagent {

void registerFTPActions() {
  registerFTPSActions();
  registerAccountActions();
  registerSFTPActions();
  registerSessionActions();
  // The extra accounts' fstab lines mount nothing at boot: the agent binds
  // them at its start.
  agent::AtStart("FTP-Zugänge", bindAccountsAtStart);
}

}  // namespace hostagent
