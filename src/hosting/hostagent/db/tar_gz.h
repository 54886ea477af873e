// Unpacking a release archive whose entries all sit below one top folder
// (phpMyAdmin-<version>-all-languages/…): that folder is dropped, so the
// release lands directly in the target.
#pragma once

#include <string>

#include "base/error.h"

namespace hostagent {

// Regular files (at most 200 MiB each) and folders; links, devices and the
// like are skipped. An entry that would land outside target stops the
// extraction with "ungültiger Pfad im Archiv".
base::Error extractTarGz(const std::string& archivePath, const std::string& target);

}  // namespace hostagent
