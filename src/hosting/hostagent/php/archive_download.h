// The download of the PHP archive's keyring package over HTTPS with the
// server's certificate checked; when the administrator pinned a digest, the
// package is only handed to dpkg after its SHA-256 matched it.
#pragma once

#include <string>

#include "base/error.h"

namespace hostagent {

// A file in a folder of its own.
struct CheckedDownload {
  std::string dir;
  std::string file;
};

// Downloads url (httpGet) into a fresh folder only root can enter, below
// tmpDir, under the last part of the address, and, when want is not empty,
// checks the content against that hex SHA-256. On any error nothing is left
// behind.
base::Result<CheckedDownload> downloadChecked(const std::string& url, const std::string& want, const std::string& tmpDir);

// Removes the file and its folder.
void removeDownload(const CheckedDownload& d);

}  // namespace hostagent
