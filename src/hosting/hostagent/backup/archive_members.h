// What an archive member is, decided once for everyone who reads members:
// the restore's space count, the restore's writing and the download of the
// folder part. Archives are also copied back from elsewhere, so a member is
// taken for what its header and its data blocks say only when they agree
// with each other and with what a backup of this server writes.
#pragma once

#include <archive.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hosting/hostagent/backup/sparse_files.h"

struct archive_entry;

namespace hostagent {

enum class MemberKind { File, Folder, Link, Other };

// Files without holes up to this size are read into memory whole and
// written by the restore's writer threads; larger ones and those with holes
// are written by the reading thread straight from the archive.
constexpr int64_t kHandedOver = 128 << 10;

struct MemberShape {
  std::string name;  // as in the archive
  MemberKind kind = MemberKind::Other;
  int64_t size = 0;  // a file's length (with holes: its real length)
  // A file with holes: where its data lies, as its header declares it;
  // empty for a file without holes.
  std::vector<DataRegion> regions;
  int64_t entries = 0;  // of its map as the library lists it, empty ones too
  bool sparse = false;  // the header declares holes
  bool small = false;   // a file without holes of at most kHandedOver bytes
};

MemberShape memberShape(struct archive_entry* e);

// "Archiv ist beschädigt: …" for a file member no backup writes (a negative
// length, a map of more entries than the writer ever makes, regions out of
// order or past the length); none otherwise.
base::Error memberRefusal(const MemberShape& shape);

// memberRefusal, and for a database dump also "Archiv ist beschädigt: …"
// when it is no regular file or has holes: a dump is never written with
// holes, and the tar library would hand them out as zeros, as many as the
// header claims.
base::Error dumpRefusal(const MemberShape& shape);

// The manifest every backup ends with.
inline constexpr std::string_view kManifest = "backup.json";

// "Archiv ist unvollständig: …" unless the stream reached its end mark
// (ended) and its last member (last, "" for none) was the manifest: an
// archive cut off after any member reads as if it ended there.
base::Error archiveIncomplete(bool ended, const std::string& last);

// The bytes of data a file member holds by its header: its length, or with
// holes the length of its regions together.
int64_t declaredData(const MemberShape& shape);

// The bytes the member takes on disk in blocks of blockSize (> 0): one
// block for a folder or link, for a file every block its data touches. At
// most INT64_MAX, however large the header says the data is.
int64_t blocksOnDisk(const MemberShape& shape, int64_t blockSize);

// The data blocks the tar library hands out for one member, checked before
// one is written. The library keeps only a member's sane regions in its
// header but still hands out the blocks of the others: a block outside the
// regions the header declares (past the member's length, in a hole, or one
// that overlaps the one before or comes before it) would be written where
// the header never said, past every space count. And a member whose blocks
// end before its declared data does is cut short: its file would come back
// filled up with zeros.
class MemberBlocks {
 public:
  explicit MemberBlocks(const MemberShape& shape);
  // "Archiv ist beschädigt: …" naming the member for a block that does not
  // follow on the ones before within the declared regions.
  base::Error take(la_int64_t offset, size_t length);
  // After the last block: "Archiv ist beschädigt: …" when the blocks held
  // less than the header declares.
  base::Error finish() const;

 private:
  std::string name_;
  int64_t size_;
  std::vector<DataRegion> regions_;  // where data may lie: the whole file without holes
  size_t region_ = 0;  // the one the last block lay in
  int64_t end_ = 0;    // of the blocks so far
  int64_t taken_ = 0;  // their bytes
  int64_t declared_;
};

// Hands use each data block of the member the reader a is at, in archive
// order, every one checked by MemberBlocks first, and the end checked by
// it last; the first error, the library's as "Archiv ist beschädigt: …",
// ends the reading.
base::Error readBlocks(struct archive* a, const MemberShape& shape,
                       const std::function<base::Error(const void* block, size_t length, int64_t offset)>& use);

}  // namespace hostagent
