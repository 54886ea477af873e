/*
 * Decompresses a gzip file through libarchive, whose raw format hands the stream over as one
 * entry, and reports failures as text in place of the content.
 */
#include "support/gzip_text.h"

#include <archive.h>
#include <archive_entry.h>

namespace testenv {

std::string GunzipFile(const std::string& path) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_raw(a);
  std::string out;
  struct archive_entry* e;
  if (archive_read_open_filename(a, path.c_str(), 16384) != ARCHIVE_OK ||
      archive_read_next_header(a, &e) != ARCHIVE_OK) {
    // The message belongs to the archive, so it is copied into out before archive_read_free.
    const char* why = archive_error_string(a);
    out = std::string("<unreadable: ") + (why ? why : "?") + ">";
  } else {
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    if (n < 0) out = "<broken stream>";
  }
  archive_read_free(a);
  return out;
}

}  // namespace testenv
