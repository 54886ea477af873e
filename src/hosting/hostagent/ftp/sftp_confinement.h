// SFTP through the server's own sshd: every member of the group kovra-sftp
// is locked into its home (a site's folder, or an extra account's chroot)
// and can run nothing but sshd's built-in SFTP server.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hostagent {

// "kovra-sftp"
std::string sftpGroup();
// The drop-in of sshd that confines the group.
std::string sftpDropIn();
inline constexpr const char* kSSHDropInDir = "/etc/ssh/sshd_config.d";

// The first "port <n>" line of `sshd -T` output; 22 without one.
int parseSSHPort(std::string_view text);
// The port sshd listens on (22 in test mode or when sshd cannot say).
int sshPort();

// Makes sure the group exists and the drop-in is in place and active. A
// drop-in that sshd's own test refuses is taken back again.
base::Error ensureSFTP();
// The same with the drop-in in another folder.
base::Error ensureSFTPIn(const std::string& dropInDir);

// Registers sftp.info and sftp.set.
void registerSFTPActions();

}  // namespace hostagent
