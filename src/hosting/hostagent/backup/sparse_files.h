// Files with holes in the archives. A site user's `truncate -s 10T` takes a
// few blocks on disk; read whole it would be hours of zeros for the backup
// and a full disk after the restore. Such a file is stored in the PAX form
// of GNU tar's sparse format 1.0 (its data regions and its real size), which
// GNU tar and libarchive both read; its holes are never read and never
// written.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

struct archive;
struct archive_entry;

namespace hostagent {

struct DataRegion {
  int64_t offset = 0;
  int64_t length = 0;
  bool operator==(const DataRegion&) const = default;
};

// The data regions of the regular file open at fd, size bytes long, as the
// file system reports them; empty when the file has no hole (or the file
// system cannot tell), so that it is stored as it is. A file of holes alone
// gets its last byte as its data: the format needs one region. The search
// moves the file's offset: the content is read with pread.
std::vector<DataRegion> dataRegions(int fd, int64_t size);

// The data regions of an archive member; empty for a member without holes.
std::vector<DataRegion> dataRegions(struct archive_entry* e);

void setDataRegions(struct archive_entry* e, const std::vector<DataRegion>& regions);

// The writer takes a sparse member's bytes in file order and leaves out
// those of its holes: this hands it a hole of length bytes without writing
// anything.
base::Error passHole(struct archive* a, int64_t length);

}  // namespace hostagent
