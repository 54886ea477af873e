#include "hosting/hostagent/backup/archive_part.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>

#include "hosting/hostagent/backup/archive_members.h"
#include "hosting/hostagent/backup/restore_errors.h"
#include "hosting/hostagent/backup/sparse_files.h"
#include "hosting/hostagent/backup/unpack_ahead.h"

namespace hostagent {
namespace {

// The library's complaint about a, or a general one where it has none.
std::string libraryError(struct archive* a) {
  const char* why = archive_error_string(a);
  return why ? why : "Fehler im Archiv";
}

struct Archive {
  struct archive* a = archive_write_new();
  Archive() = default;
  ~Archive() { archive_write_free(a); }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  // The download is written to the spool: its failures are the disk's.
  std::string error() const {
    const int err = archive_errno(a);
    return err > 0 ? "der Download lässt sich nicht schreiben: " + germanCause(err) : libraryError(a);
  }
};

}  // namespace

base::Error extractPart(int in, int out, const std::string& part) {
  // Read through the same guard as a restore: the download is the
  // archive's members read by the same library.
  auto unpacked = UnpackAhead::open(in);
  if (unpacked.err) return unpacked.err;
  struct archive* tar = unpacked.value->tar();  // freed by the UnpackAhead

  const bool filesPart = part == "files";
  const std::string dbMember = filesPart ? "" : "db/" + part.substr(part.find(':') + 1) + ".sql";
  Archive w;
  if (archive_write_add_filter_gzip(w.a) != ARCHIVE_OK ||
      (filesPart ? archive_write_set_format_pax_restricted(w.a) : archive_write_set_format_raw(w.a)) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(w.a, 0) != ARCHIVE_OK || archive_write_open_fd(w.a, out) != ARCHIVE_OK) {
    return base::Error(w.error());
  }

  bool taken = false;
  std::string name;  // of the last member
  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(tar, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archiveFault(tar);
    const char* raw = archive_entry_pathname(e);
    name = raw ? raw : "";
    const MemberShape shape = memberShape(e);
    if (filesPart) {
      if (name.rfind("files/", 0) != 0 || name.size() <= 6) continue;
      struct archive_entry* copy = archive_entry_clone(e);
      archive_entry_set_pathname(copy, name.c_str() + 6);
      const int wrc = archive_write_header(w.a, copy);
      archive_entry_free(copy);
      if (wrc != ARCHIVE_OK && wrc != ARCHIVE_WARN) return base::Error(w.error());
    } else {
      if (name != dbMember) continue;
      if (base::Error refused = dumpRefusal(shape)) return refused;
      if (!taken) {
        struct archive_entry* raw = archive_entry_new();
        archive_entry_set_pathname(raw, "dump.sql");
        archive_entry_set_filetype(raw, AE_IFREG);
        archive_entry_set_perm(raw, 0600);
        const int wrc = archive_write_header(w.a, raw);
        archive_entry_free(raw);
        if (wrc != ARCHIVE_OK) return base::Error(w.error());
      }
    }
    taken = true;
    // Block by block with the places they belong: a member with holes keeps
    // them (its header carries its data regions), its holes are never
    // unpacked into zeros. A block is checked before it is passed on: one
    // that lies where the header says nothing would otherwise be written
    // into the download as data, or its distance as zeros.
    int64_t at = 0;
    if (base::Error err = readBlocks(tar, shape, [&](const void* block, size_t n, int64_t offset) {
          if (offset > at) {
            if (base::Error hole = writeHole(w.a, offset - at)) return hole;
          }
          if (n > 0 && archive_write_data(w.a, block, n) != static_cast<la_ssize_t>(n)) return base::Error(w.error());
          at = offset + static_cast<int64_t>(n);
          return base::Error();
        })) {
      return err;
    }
    if (filesPart && archive_write_finish_entry(w.a) != ARCHIVE_OK) return base::Error(w.error());
  }
  // A part of an archive cut off is never handed out as if it were whole:
  // the files may lack what came after the cut, and a part the archive
  // lacks may have been lost there.
  if (base::Error err = archiveIncomplete(unpacked.value->ended(), name)) return err;
  if (!taken) return base::Error("dieser Teil ist in der Sicherung nicht enthalten");
  if (archive_write_close(w.a) != ARCHIVE_OK) return base::Error(w.error());
  return {};
}

}  // namespace hostagent
