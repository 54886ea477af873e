/*
 * Judges archive members by their header first and by their data blocks second. memberShape copies
 * what the header says into a MemberShape, the refusal functions test it, and the size functions
 * compute from it. readBlocks then compares the blocks the library delivers with the declared
 * regions through a MemberBlocks, which keeps its position from block to block and so serves one
 * member only.
 */
#include "hosting/hostagent/backup/archive_members.h"

#include <archive_entry.h>

#include <fmt/format.h>
#include <limits>

#include "hosting/hostagent/backup/restore_errors.h"

namespace hostagent {
namespace {

constexpr int64_t kMost = std::numeric_limits<int64_t>::max();

base::Error damaged(const std::string& name, const std::string& why) {
  return base::Error(fmt::format("Archiv ist beschädigt: {}: {}", shownMember(name), why));
}

}  // namespace

MemberShape memberShape(struct archive_entry* e) {
  MemberShape shape;
  const char* name = archive_entry_pathname(e);
  shape.name = name ? name : "";
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      shape.kind = MemberKind::File;
      break;
    case AE_IFDIR:
      shape.kind = MemberKind::Folder;
      break;
    case AE_IFLNK:
      shape.kind = MemberKind::Link;
      break;
    default:
      shape.kind = MemberKind::Other;
  }
  shape.size = archive_entry_size(e);
  // Folders, links and others keep no regions and are never small, whatever length their header
  // gives.
  if (shape.kind != MemberKind::File) return shape;
  shape.entries = archive_entry_sparse_count(e);
  shape.sparse = shape.entries > 0;
  if (shape.sparse) shape.regions = dataRegions(e);
  // 128 << 10 is 131072: a file of just that length is still small, one byte more is not.
  shape.small = !shape.sparse && shape.size <= kHandedOver;
  return shape;
}

base::Error memberRefusal(const MemberShape& shape) {
  if (shape.kind != MemberKind::File) return {};
  if (shape.size < 0) return damaged(shape.name, "negative Länge");
  if (shape.entries > static_cast<int64_t>(kMaxRegions)) {
    return damaged(shape.name, fmt::format("mehr als {} Datenbereiche", kMaxRegions));
  }
  int64_t end = 0;
  for (const auto& r : shape.regions) {
    int64_t regionEnd = 0;
    // Regions may touch but not overlap. For a file of 100 bytes, {0, 40} and {40, 60} pass, while
    // {30, 60} after {0, 40} starts before end, and {50, 60} would reach 110.
    if (r.offset < end || r.length < 0 || __builtin_add_overflow(r.offset, r.length, &regionEnd) ||
        regionEnd > shape.size) {
      return damaged(shape.name, "Datenbereiche außerhalb der Datei oder nicht in ihrer Reihenfolge");
    }
    end = regionEnd;
  }
  return {};
}

base::Error dumpRefusal(const MemberShape& shape) {
  if (shape.kind != MemberKind::File) return damaged(shape.name, "ist keine Datei");
  if (base::Error refused = memberRefusal(shape)) return refused;
  if (shape.sparse) return damaged(shape.name, "eine Datenbanksicherung hat keine Lücken");
  return {};
}

base::Error archiveIncomplete(bool ended, const std::string& last) {
  if (last.empty()) return base::Error("Archiv ist unvollständig: es enthält keinen Eintrag");
  // Tested before the end mark: an archive that stops after a dump is reported with that member's
  // name, even if its end mark is there.
  if (last != kManifest) {
    return base::Error(fmt::format("Archiv ist unvollständig: es endet nach {}, die Angaben der Sicherung ({}) fehlen",
                                   shownMember(last), kManifest));
  }
  if (!ended) return base::Error(fmt::format("Archiv ist unvollständig: nach {} fehlt seine Endmarke", kManifest));
  return {};
}

int64_t declaredData(const MemberShape& shape) {
  if (shape.kind != MemberKind::File) return 0;
  if (!shape.sparse) return shape.size;
  int64_t sum = 0;
  for (const auto& r : shape.regions) {
    if (__builtin_add_overflow(sum, r.length, &sum)) return kMost;
  }
  return sum;
}

int64_t blocksOnDisk(const MemberShape& shape, int64_t blockSize) {
  if (shape.kind != MemberKind::File) return blockSize;
  // 128 bits hold any sum of a map's regions; the count is then capped.
  using Wide = unsigned __int128;
  const Wide block = static_cast<Wide>(blockSize);
  const auto touched = [&](int64_t offset, int64_t length) -> Wide {
    if (offset < 0 || length <= 0) return 0;
    const Wide end = static_cast<Wide>(offset) + static_cast<Wide>(length);
    // Rounds the end up and the start down to whole blocks: with blocks of 4096, 4000 bytes at
    // offset 5000 end at 9000 and touch blocks 1 and 2, so 8192 bytes.
    return ((end + block - 1) / block - static_cast<Wide>(offset) / block) * block;
  };
  Wide total = 0;
  if (shape.regions.empty()) {
    total = touched(0, shape.size);
  } else {
    for (const auto& r : shape.regions) {
      total += touched(r.offset, r.length);
      if (total > static_cast<Wide>(kMost)) break;
    }
  }
  return total > static_cast<Wide>(kMost) ? kMost : static_cast<int64_t>(total);
}

MemberBlocks::MemberBlocks(const MemberShape& shape)
    : name_(shape.name), size_(shape.size), declared_(declaredData(shape)) {
  if (shape.sparse) {
    regions_ = shape.regions;
  } else if (shape.kind == MemberKind::File && shape.size > 0) {
    regions_.push_back({0, shape.size});
  }
}

base::Error MemberBlocks::take(la_int64_t offset, size_t length) {
  int64_t end = 0;
  // length is compared with kMost first, because a larger one would turn negative in the cast to
  // int64_t.
  if (offset < 0 || length > static_cast<size_t>(kMost) ||
      __builtin_add_overflow(static_cast<int64_t>(offset), static_cast<int64_t>(length), &end) || end > size_) {
    return damaged(name_, fmt::format("Daten ab Byte {} liegen hinter dem Ende der Datei ({} Bytes)", offset, size_));
  }
  if (offset < end_) {
    return damaged(name_, fmt::format("Daten ab Byte {} überlappen die vorigen oder stehen vor ihnen (bis Byte {})",
                                      offset, end_));
  }
  end_ = end;
  // An empty block lies in no region but has moved end_, so the next one may not start before it.
  if (length == 0) return {};
  // Blocks come in order, so the region of one is the last one's or a later one.
  while (region_ < regions_.size() && regions_[region_].offset + regions_[region_].length <= offset) ++region_;
  // A block must fit into one region. With regions {0, 4096} and {8192, 4096}, a block at 4096
  // moves on to the second region and is refused, as it starts in the hole.
  if (region_ == regions_.size() || offset < regions_[region_].offset ||
      end > regions_[region_].offset + regions_[region_].length) {
    return damaged(name_, fmt::format("Daten ab Byte {} liegen außerhalb der angegebenen Datenbereiche", offset));
  }
  taken_ += static_cast<int64_t>(length);
  return {};
}

base::Error MemberBlocks::finish() const {
  // take refuses overlaps, so equal sums mean the declared data arrived in full.
  if (taken_ == declared_) return {};
  return damaged(name_, fmt::format("enthält {} Bytes Daten statt der angegebenen {}", taken_, declared_));
}

base::Error readBlocks(struct archive* a, const MemberShape& shape,
                       const std::function<base::Error(const void* block, size_t length, int64_t offset)>& use) {
  MemberBlocks blocks(shape);
  for (;;) {
    const void* block = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(a, &block, &n, &offset);
    if (rc == ARCHIVE_EOF) return blocks.finish();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archiveFault(a);
    // Checked before use sees the block, so nothing outside the declared regions is passed on.
    if (base::Error err = blocks.take(offset, n)) return err;
    if (base::Error err = use(block, n, offset)) return err;
  }
}

}  // namespace hostagent
