#include "hosting/hostagent/backup/restore_space.h"

#include <archive_entry.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "hosting/hostagent/backup/sparse_files.h"
#include "hosting/hostagent/db/import_stream.h"

namespace hostagent {
namespace {

// What the server keeps for itself: a twentieth of the file system, at most
// 1 GiB, so that a small disk can still take a restore that fits.
constexpr int64_t kMostReserve = int64_t{1} << 30;

int64_t capped(unsigned __int128 n) {
  return n > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                  : static_cast<int64_t>(n);
}

// The blocks a member takes: a folder or link one, a file the blocks its
// data regions touch.
int64_t onDisk(struct archive_entry* e, int64_t block) {
  if (archive_entry_filetype(e) != AE_IFREG) return block;
  const std::vector<DataRegion> regions = dataRegions(e);
  if (regions.empty()) return (std::max<int64_t>(archive_entry_size(e), 0) + block - 1) / block * block;
  int64_t blocks = 0;
  for (const auto& r : regions) {
    if (r.length <= 0 || r.offset < 0) continue;
    blocks += (r.offset + r.length + block - 1) / block - r.offset / block;
  }
  return blocks * block;
}

}  // namespace

RestoreSpace::RestoreSpace(int dirFd) : dirFd_(dirFd) {}

bool RestoreSpace::measure() {
  struct statvfs fs;
  // A file system that keeps no count of its blocks has nothing to measure.
  if (::fstatvfs(dirFd_, &fs) != 0 || fs.f_blocks == 0) {
    bounded_ = false;
    return false;
  }
  const int64_t unit = fs.f_frsize > 0 ? static_cast<int64_t>(fs.f_frsize) : 4096;
  const int64_t size = capped(static_cast<unsigned __int128>(fs.f_blocks) * static_cast<uint64_t>(unit));
  const int64_t free = capped(static_cast<unsigned __int128>(fs.f_bavail) * static_cast<uint64_t>(unit));
  if (!measured_) {
    block_ = unit;
    reserve_ = std::min(kMostReserve, size / 20);
    freeAtStart_ = free;
    measured_ = true;
  }
  left_ = free - reserve_;
  return true;
}

bool RestoreSpace::take(struct archive_entry* e) {
  if (!measured_ && bounded_) measure();
  const int64_t need = onDisk(e, block_);
  counted_ += need;
  if (short_) return false;
  if (!bounded_) return true;
  if (need > left_ && !measure()) return true;
  if (need > left_) {
    short_ = true;
    return false;
  }
  left_ -= need;
  return true;
}

base::Error RestoreSpace::shortage(bool untouched) const {
  return base::Error(fmt::format("nicht genug freier Speicherplatz für die Wiederherstellung: die Dateien der "
                                 "Sicherung brauchen {}, frei sind {} (davon bleiben {} für den Server) – {}",
                                 fmtSize(counted_), fmtSize(std::max<int64_t>(freeAtStart_, 0)), fmtSize(reserve_),
                                 untouched ? "nichts wurde wiederhergestellt" : "die Dateien wurden nicht wiederhergestellt"));
}

}  // namespace hostagent
