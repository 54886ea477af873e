// The file manager's agent actions: fm (every operation whose answer fits
// one reply), fm.write (a file from the upload spool) and fm.download (a
// file or folder into the download spool). Root touches no file of a site
// itself; the helper does, as the site's user.
#pragma once

namespace hostagent {

void registerFileActions();

}  // namespace hostagent
