// The errors a restore's writes meet, in the panel's language and with the
// paths the administrator knows: the site's own, never the staging folder's.
#pragma once

#include <string>

#include "base/error.h"

namespace hostagent {

// The German text of an errno a restore meets; the system's own for others.
std::string germanCause(int err);

// "<path> lässt sich nicht schreiben: <cause>", for a file that cannot be
// created, written, cut to its length, given its mode or closed.
base::Error fileNotWritten(const std::string& path, int err);

// "Ordner <path> lässt sich nicht anlegen: <cause>".
base::Error folderNotMade(const std::string& path, int err);

}  // namespace hostagent
