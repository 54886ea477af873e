#include "hosting/hostagent/backup/restore_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "hosting/hostagent/backup/archive_members.h"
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
  const int64_t need = blocksOnDisk(memberShape(e), block_);
  // Past the largest count any disk has the sum only says "too much".
  if (__builtin_add_overflow(counted_, need, &counted_)) counted_ = std::numeric_limits<int64_t>::max();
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
