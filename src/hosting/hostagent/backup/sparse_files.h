// Files with holes in the archives. A site user's `truncate -s 10T` takes a
// few blocks on disk; read whole it would be hours of zeros for the backup
// and a full disk after the restore. Such a file is stored in the PAX form
// of GNU tar's sparse format 1.0 (its data regions and its real size), which
// GNU tar and libarchive both read; its holes are never read and never
// written.
#pragma once

#include <cstddef>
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

// The most entries the map of a member of an archive has. The tar library
// keeps a record of every entry of a member in memory, when it writes the
// archive and when it reads it again; a map with more is refused unread.
// Entries are counted as the library writes the map: one for each data
// region and, for a file that ends in a hole, one more of length 0 at the
// file's end, which it adds so that the map reaches that end. The writer
// and every reader count them alike (mapEntries), so that nothing the
// backup writes is refused by its restore.
constexpr size_t kMaxRegions = size_t{1} << 16;

// The entries of the map the library writes for these data regions (in
// order, as dataRegions finds them) of a file of size bytes.
size_t mapEntries(const std::vector<DataRegion>& regions, int64_t size);

// Where a file's data lies, as the backup stores it.
struct FileRegions {
  // In order, not touching each other; empty when the file has no hole (or
  // the file system cannot tell), so that it is stored as it is. A file of
  // holes alone gets its last byte as its data: the format needs one region.
  std::vector<DataRegion> regions;
  int64_t data = 0;    // the bytes of the regions the file system reported
  int64_t joined = 0;  // the bytes of the holes joined into regions
};

// The data regions of the regular file open at fd, size bytes long. A file
// whose map would have more than kMaxRegions entries has the regions with
// the smallest holes between them joined, the holes stored as zeros, until
// the map fits. The search moves the file's offset: the content is read
// with pread.
FileRegions dataRegions(int fd, int64_t size);

// The most bytes of joined holes a file's copy may carry for data bytes of
// its own. Joined holes are read without disk I/O and pack a thousand to
// one (ParallelGzip passes long runs of zeros by the compressor), so on a
// memory file system a disk image with its data in 70,000 pages a megabyte
// apart, sixteen times as many zeros as data, takes less than twice as
// long as its data alone. On ext4 every page of a hole that is read takes
// a page of the server's cache, filled with zeros at well under 1 GB/s, so
// the bound stays at twice the zeros of such an image: a file whose map
// fits only by storing more is left out of the backup with a note, else
// one site user's file with regions spread thinly over terabytes would
// make every backup read and pack them.
constexpr int64_t mostJoined(int64_t data) { return 32 * data + (int64_t{1} << 30); }

// Joins neighbours across the smallest holes until at most `most` regions
// are left (most >= 1); the bytes of the holes joined.
int64_t joinSmallestHoles(std::vector<DataRegion>& regions, size_t most);

// The data regions of an archive member; empty for a member without holes.
std::vector<DataRegion> dataRegions(struct archive_entry* e);

void setDataRegions(struct archive_entry* e, const std::vector<DataRegion>& regions);

// The tar library takes a sparse member's content in file order, its holes
// included, and stores the bytes of its data regions only: what it is given
// for a hole it counts and drops without looking at it. This hands it a
// hole of length bytes, from a buffer of zeros, a piece at a time.
base::Error writeHole(struct archive* a, int64_t length);

}  // namespace hostagent
