#include "hosting/hostagent/ftp/ftp_actions.h"

#include "hosting/hostagent/ftp/accounts.h"
#include "hosting/hostagent/ftp/ftps_server.h"
#include "hosting/hostagent/ftp/sftp_confinement.h"
#include "hosting/hostagent/ftp/sftp_sessions.h"

namespace hostagent {

void registerFTPActions() {
  registerFTPSActions();
  registerAccountActions();
  registerSFTPActions();
  registerSessionActions();
}

}  // namespace hostagent
