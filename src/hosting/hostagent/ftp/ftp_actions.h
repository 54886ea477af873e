// The agent actions of FTPS, SFTP and the extra accounts: ftp.status,
// ftp.setup, ftp.domain, ftp.account, ftp.account.delete, sftp.info,
// sftp.set, sftp.sessions and sftp.kick; and the binding of the extra
// accounts at the agent's start.
#pragma once

namespace hostagent {

void registerFTPActions();

}  // namespace hostagent
