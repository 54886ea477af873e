// Unpacking a release archive whose entries all sit below one top folder
// (phpMyAdmin-<version>-all-languages/…): that folder is dropped, so the
// release lands directly in the target.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

struct archive;

namespace hostagent {

// Writes the current entry's data of a (at most limit bytes) to path,
// created or truncated with mode, its folders made as needed; a link at
// path is not followed.
base::Error writeArchiveFile(struct archive* a, const std::string& path, mode_t mode, int64_t limit);

// Regular files (at most 200 MiB each) and folders; links, devices and the
// like are skipped. An entry that would land outside target stops the
// extraction with "ungültiger Pfad im Archiv".
base::Error extractTarGz(const std::string& archivePath, const std::string& target);

}  // namespace hostagent
