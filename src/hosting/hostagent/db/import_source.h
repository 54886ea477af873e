// Where an SQL import reads its dump from: an upload the web process
// spooled in <data>/imports, or a file inside a website's folder, read by
// the file-manager helper as the site's own user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "hosting/hostagent/db/import_stream.h"

namespace hostagent {

struct SourceRequest {
  std::string source;  // "upload" or "file"
  std::string tmp, file;    // upload: its id and the name it was given
  std::string domain, path;  // file: the site and the path inside it
};

struct ImportSource {
  std::unique_ptr<Reader> reader;
  int64_t size = 0;
  std::string name;
  int uploadFd = -1;  // the spooled upload (a ZIP needs its directory); -1 for a site's file
  std::function<void()> release;  // closes the upload, or ends and waits for the helper
};

// <data>/imports/<id>
std::string importPath(const std::string& id);

base::Result<ImportSource> openSource(std::stop_token stop, const SourceRequest& req);

// Removes the spooled upload (after a successful import).
void removeUpload(const std::string& id);

}  // namespace hostagent
