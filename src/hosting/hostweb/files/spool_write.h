// Writing into a spool file of the data directory (the file manager's
// uploads and saves, the SQL import's chunks). A write that fails is told
// apart from content that broke off: a full disk must reach the user as
// such, not as a dropped connection to try again.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace hostweb {

// Writes all n bytes; the errno of the first failed write, 0 on success.
int spoolWrite(int fd, const char* p, size_t n);
// Flushes what was written to the disk, where a full disk may show only
// now; the errno of the failure, 0 on success.
int spoolSync(int fd);

// The German text of a failed spool write by its errno: "kein Platz …"
// for a full disk or quota, the system's error otherwise.
std::string spoolWriteError(int err);
// 507 for a full disk or quota, 500 for any other failed write.
int spoolWriteStatus(int err);

// Where content comes from: up to n bytes into buf, 0 at its end.
using SpoolSource = std::function<base::Result<size_t>(char* buf, size_t n)>;

// The failure of copying content into a spool file: status 0 when all of
// it is on the disk, else the reply's status and German text (400
// "Übertragung abgebrochen" when the content broke off).
struct SpoolCopy {
  int status = 0;
  std::string error;
};
SpoolCopy copyToSpool(int fd, const SpoolSource& content);

}  // namespace hostweb
