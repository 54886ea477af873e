// The backup actions of the agent: create (a job), list, delete, restore (a
// job), download (through the download spool), the SFTP key, the target
// test and the space the backups take.
#pragma once

namespace hostagent {

void registerBackupActions();

}  // namespace hostagent
