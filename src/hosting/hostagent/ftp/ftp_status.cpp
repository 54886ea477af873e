/*
 * Answers from two probes, whether the vsftpd binary exists and whether systemctl calls its unit
 * active; the port fields keep their defaults.
 */
#include "hosting/hostagent/ftp/ftp_status.h"

#include <sys/stat.h>

#include "base/process.h"

namespace hostagent {

FTPStatus ftpStatus() {
  FTPStatus s;
  struct stat st;
  s.Installed = ::stat("/usr/sbin/vsftpd", &st) == 0;
  base::ProcessOptions opts;
  opts.timeout = std::chrono::hours(24);  // no limit of its own
  s.Active = base::RunProcess("systemctl", {"is-active", "--quiet", "vsftpd"}, opts).failure.empty();
  return s;
}

}  // namespace hostagent
