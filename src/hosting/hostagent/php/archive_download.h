// The HTTPS requests of the PHP archive setup: whether the archive has a
// release index for this system, and the download of its keyring package,
// which is only handed to dpkg after its SHA-256 matched the pinned one.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace hostagent {

// The final status of a HEAD request, redirects followed; the transport's
// error when there is none. caFile "" trusts the system's authorities.
base::Result<long> headStatus(const std::string& url, const std::string& caFile, std::chrono::seconds timeout);

// A file in a folder of its own.
struct Download {
  std::string dir;
  std::string file;
};

// Downloads url into a fresh folder only root can enter, below tmpDir,
// under the last part of the address, and checks the content against the
// lower-case hex SHA-256 want. On any error nothing is left behind.
base::Result<Download> downloadChecked(const std::string& url, const std::string& want, const std::string& tmpDir,
                                       const std::string& caFile);

// Removes the file and its folder.
void removeDownload(const Download& d);

}  // namespace hostagent
