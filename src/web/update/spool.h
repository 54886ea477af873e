// The updates folder of the data directory, where uploaded and downloaded
// packages wait for installation, and the names they get there.
#pragma once

#include <string>

#include "store/store.h"

namespace web {

// <data>/updates, made with mode 0750 when missing (a failure shows when a
// file is written there).
std::string updatesDir();

// The base name of an uploaded file with every character other than
// A-Z, a-z, 0-9, ".", "_" and "-" turned into "_".
std::string cleanUploadName(const std::string& name);
// The base name of a feed's file name with every "/", "\" and ".." turned
// into "_".
std::string cleanDownloadName(const std::string& name);

// A fresh hidden name in the updates folder for a package still arriving;
// it gets its own name only once it passed the checks.
std::string partialPath(const std::string& dir);

// A store setting's text, "" when it is absent.
std::string storedSetting(store::Store& st, const std::string& key);

}  // namespace web
