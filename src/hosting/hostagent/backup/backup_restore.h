// Restoring a site from one of its archives: the folder part is unpacked
// into a staging folder inside the site folder and swapped in entry by
// entry, the live entries set aside in a root-only folder; the dumps are
// fed into the existing databases while the archive is read.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace agent {
class Writer;
}

namespace hostagent {

struct SafeRel {
  std::string rel;
  bool ok = false;
};
// A member name made relative and clean; refused with "..", or when nothing
// is left.
SafeRel safeRel(std::string_view member);

// Whether a folder-part member may be restored: never "logs", "tmp",
// staging or previous-state folders.
bool restoreEntry(std::string_view member);

bool dbExists(const std::string& name);
// Feeds the SQL read from fd into the database.
base::Error importSQL(const std::string& name, int fd);

base::Error backupRestore(agent::Writer* log, const std::string& domain, const std::string& file, bool files,
                          bool dbs);

}  // namespace hostagent
