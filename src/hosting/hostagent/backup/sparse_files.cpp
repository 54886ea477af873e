#include "hosting/hostagent/backup/sparse_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hostagent {

int64_t joinSmallestHoles(std::vector<DataRegion>& regions, size_t most) {
  if (most == 0 || regions.size() <= most) return 0;
  const size_t joins = regions.size() - most;
  std::vector<int64_t> holes(regions.size() - 1);
  for (size_t i = 0; i + 1 < regions.size(); ++i) {
    holes[i] = regions[i + 1].offset - (regions[i].offset + regions[i].length);
  }
  // The joins-th smallest hole: every smaller one is joined, and of those
  // that size as many as are still wanted, the first ones.
  std::vector<int64_t> sorted = holes;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(joins - 1), sorted.end());
  const int64_t limit = sorted[joins - 1];
  size_t atLimit = joins - static_cast<size_t>(std::count_if(holes.begin(), holes.end(), [&](int64_t h) { return h < limit; }));
  std::vector<DataRegion> out;
  out.reserve(most);
  out.push_back(regions[0]);
  int64_t joined = 0;
  for (size_t i = 0; i < holes.size(); ++i) {
    const DataRegion& next = regions[i + 1];
    bool join = holes[i] < limit;
    if (!join && holes[i] == limit && atLimit > 0) {
      join = true;
      --atLimit;
    }
    if (join) {
      out.back().length = next.offset + next.length - out.back().offset;
      joined += holes[i];
    } else {
      out.push_back(next);
    }
  }
  regions = std::move(out);
  return joined;
}

FileRegions dataRegions(int fd, int64_t size) {
  FileRegions out;
  if (size <= 0) return out;
  std::vector<DataRegion>& found = out.regions;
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
    // Held to twice the map at most, whatever the file: past that the
    // smallest holes are joined as the search goes on.
    if (found.size() == 2 * kMaxRegions) out.joined += joinSmallestHoles(found, kMaxRegions);
    const int64_t length = std::min<int64_t>(hole, size) - data;
    found.push_back({data, length});
    out.data += length;
    at = hole;
  }
  if (!known || (found.size() == 1 && found[0] == DataRegion{0, size})) return {};
  if (found.empty()) found.push_back({size - 1, 1});
  // Joining keeps the end of the last region, so a file that ends in a hole
  // still does: its map's last entry is then one region fewer.
  const bool endsInHole = mapEntries(found, size) > found.size();
  out.joined += joinSmallestHoles(found, endsInHole ? kMaxRegions - 1 : kMaxRegions);
  return out;
}

size_t mapEntries(const std::vector<DataRegion>& regions, int64_t size) {
  if (regions.empty()) return 0;
  return regions.size() + (regions.back().offset + regions.back().length < size ? 1 : 0);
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

base::Error writeHole(struct archive* a, int64_t length) {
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
