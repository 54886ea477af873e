#include "hosting/hostagent/backup/archive_members.h"

#include <archive_entry.h>

#include <fmt/format.h>
#include <limits>

namespace hostagent {
namespace {

constexpr int64_t kMost = std::numeric_limits<int64_t>::max();

base::Error damaged(const std::string& name, const std::string& why) {
  return base::Error(fmt::format("Archiv ist beschädigt: {}: {}", name, why));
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
  if (shape.kind != MemberKind::File) return shape;
  shape.sparse = archive_entry_sparse_count(e) > 0;
  if (shape.sparse) shape.regions = dataRegions(e);
  shape.small = !shape.sparse && shape.size <= kHandedOver;
  return shape;
}

base::Error memberRefusal(const MemberShape& shape) {
  if (shape.kind != MemberKind::File) return {};
  if (shape.size < 0) return damaged(shape.name, "negative Länge");
  if (shape.regions.size() > kMaxRegions) {
    return damaged(shape.name, fmt::format("mehr als {} Datenbereiche", kMaxRegions));
  }
  int64_t end = 0;
  for (const auto& r : shape.regions) {
    int64_t regionEnd = 0;
    if (r.offset < end || r.length < 0 || __builtin_add_overflow(r.offset, r.length, &regionEnd) ||
        regionEnd > shape.size) {
      return damaged(shape.name, "Datenbereiche außerhalb der Datei oder nicht in ihrer Reihenfolge");
    }
    end = regionEnd;
  }
  return {};
}

int64_t blocksOnDisk(const MemberShape& shape, int64_t blockSize) {
  if (shape.kind != MemberKind::File) return blockSize;
  // 128 bits hold any sum of a map's regions; the count is then capped.
  using Wide = unsigned __int128;
  const Wide block = static_cast<Wide>(blockSize);
  const auto touched = [&](int64_t offset, int64_t length) -> Wide {
    if (offset < 0 || length <= 0) return 0;
    const Wide end = static_cast<Wide>(offset) + static_cast<Wide>(length);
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

base::Error MemberBlocks::take(la_int64_t offset, size_t length) {
  int64_t end = 0;
  if (offset < 0 || length > static_cast<size_t>(kMost) ||
      __builtin_add_overflow(static_cast<int64_t>(offset), static_cast<int64_t>(length), &end) || end > size_) {
    return damaged(name_, fmt::format("Daten ab Byte {} liegen hinter dem Ende der Datei ({} Bytes)", offset, size_));
  }
  if (offset < end_) {
    return damaged(name_, fmt::format("Daten ab Byte {} überlappen die vorigen oder stehen vor ihnen (bis Byte {})",
                                      offset, end_));
  }
  end_ = end;
  return {};
}

base::Error readBlocks(struct archive* a, const MemberShape& shape,
                       const std::function<base::Error(const void* block, size_t length, int64_t offset)>& use) {
  MemberBlocks blocks(shape);
  for (;;) {
    const void* block = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(a, &block, &n, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* why = archive_error_string(a);
      return base::Error(fmt::format("Archiv ist beschädigt: {}", why ? why : "Lesefehler"));
    }
    if (base::Error err = blocks.take(offset, n)) return err;
    if (base::Error err = use(block, n, offset)) return err;
  }
}

}  // namespace hostagent
