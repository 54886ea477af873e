// A site's access logs: the current one and the rotated ones, plain or
// gzip-compressed, found and opened by the root agent inside a folder that
// the site's user can write to. Nothing here follows a symbolic link, and
// only regular files are read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/nofollow.h"
#include "base/error.h"

namespace hostagent {

// <PANEL_WWW or /var/www>/<domain>/logs
std::string siteLogsFolder(const std::string& domain);

struct logFile {
  std::string name;  // "access.log", "access.log.2.gz", …
  int64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since 1970
};

struct siteLogs {
  std::string folder;
  base::nofollow::Dir dir;  // not valid when the folder cannot be opened
  std::vector<logFile> files;

  std::string path(const logFile& f) const { return folder + "/" + f.name; }
};

// Every regular file "access.log*" of the site's logs folder, in name order.
siteLogs accessLogs(const std::string& domain);

// Reads a log's text in pieces; 0 at the end.
class logReader {
 public:
  virtual ~logReader() = default;
  virtual base::Result<size_t> read(char* buf, size_t n) = 0;
};

// A log of the folder, decompressed when its name ends in ".gz" (a file that
// is not gzip then is an error). from: where a plain file is read from.
base::Result<std::unique_ptr<logReader>> openLog(const base::nofollow::Dir& dir, const std::string& name,
                                                 int64_t from = 0);
// The same by path; the folder is opened as a trusted one.
base::Result<std::unique_ptr<logReader>> openLog(const std::string& path);

}  // namespace hostagent
