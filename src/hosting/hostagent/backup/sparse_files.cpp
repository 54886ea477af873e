#include "hosting/hostagent/backup/sparse_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hostagent {
namespace {

// Beyond this many regions the rest of the file is one region: each costs
// the writer memory and the archive a line of its map, and only a file made
// to have a hole in every other block gets there.
constexpr size_t kMaxRegions = 1 << 16;

}  // namespace

std::vector<DataRegion> dataRegions(int fd, int64_t size) {
  std::vector<DataRegion> out;
  if (size <= 0) return out;
  bool known = true;
  for (off_t at = 0; at < size;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      known = errno == ENXIO;  // ENXIO: a hole up to the end
      break;
    }
    if (data >= size) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      known = false;
      break;
    }
    if (out.size() == kMaxRegions) {
      out.back().length = size - out.back().offset;
      break;
    }
    out.push_back({data, std::min<int64_t>(hole, size) - data});
    at = hole;
  }
  if (!known || (out.size() == 1 && out[0] == DataRegion{0, size})) return {};
  if (out.empty()) out.push_back({size - 1, 1});
  return out;
}

std::vector<DataRegion> dataRegions(struct archive_entry* e) {
  std::vector<DataRegion> out;
  if (archive_entry_sparse_reset(e) <= 0) return out;
  la_int64_t offset = 0, length = 0;
  while (archive_entry_sparse_next(e, &offset, &length) == ARCHIVE_OK) {
    if (length > 0) out.push_back({offset, length});
  }
  return out;
}

void setDataRegions(struct archive_entry* e, const std::vector<DataRegion>& regions) {
  for (const auto& r : regions) archive_entry_sparse_add_entry(e, r.offset, r.length);
}

base::Error passHole(struct archive* a, int64_t length) {
  static const std::vector<char> zeros(1 << 20);
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(zeros.size())));
    if (archive_write_data(a, zeros.data(), n) != static_cast<la_ssize_t>(n)) {
      const char* why = archive_error_string(a);
      return base::Error(why ? why : "Schreibfehler im Archiv");
    }
    length -= static_cast<int64_t>(n);
  }
  return {};
}

}  // namespace hostagent
