#include "hosting/hostagent/ftp/ftp_status.h"

#include <sys/stat.h>

#include "base/process.h"
#include "paths/paths.h"

namespace hostagent {

std::string ftpUsersFile() { return paths::Join(paths::Etc(), "ftp-users"); }

FTPStatus ftpStatus() {
  FTPStatus st;
  struct stat info;
  if (paths::DryRun()) {
    st.Installed = st.Active = ::stat(ftpUsersFile().c_str(), &info) == 0;
    return st;
  }
  st.Installed = ::stat("/usr/sbin/vsftpd", &info) == 0;
  st.Active = base::RunProcess("systemctl", {"is-active", "--quiet", "vsftpd"}).failure.empty();
  return st;
}

}  // namespace hostagent
