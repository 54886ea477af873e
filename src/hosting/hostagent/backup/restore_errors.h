// The errors a restore's writes meet, in the panel's language and with the
// paths the administrator knows: the site's own, never the staging folder's.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

struct archive;

namespace hostagent {

// An archive member's name for a message: control characters shown as
// '?', a very long one cut.
std::string shownMember(std::string_view name);

// The German text of an errno a restore meets; the system's own for others.
std::string germanCause(int err);

// "<path> lässt sich nicht schreiben: <cause>", for a file that cannot be
// created, written, cut to its length, given its mode or closed.
base::Error fileNotWritten(const std::string& path, int err);

// "Ordner <path> lässt sich nicht anlegen: <cause>".
base::Error folderNotMade(const std::string& path, int err);

// "Archiv ist beschädigt: <cause>" for the tar library's complaint about a,
// its own English texts told in German; those of the panel's own stream
// (German already) pass unchanged.
base::Error archiveFault(struct archive* a);

// The German cause for a gzip stream that cannot be unpacked: the reader's
// complaint and where the tar stream stood then (a GuardedStream's
// position).
std::string gzipFault(const std::string& cause, const std::string& where);

}  // namespace hostagent
