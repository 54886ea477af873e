// A watch on an unpacked tar stream before the tar library reads it. The
// library takes a member's whole map of data regions into lists of its own
// while it reads the member's header, before the caller sees the member:
// two million one-byte regions would cost the root agent hundreds of
// megabytes, whatever the caller checks afterwards. The guard follows the
// stream's framing the way the library reads it (headers, extension
// headers, data rounded up to 512 bytes) and refuses a member whose map
// holds more regions than the backup ever writes, before the library gets
// to that map. It also refuses framing that the library and other tar
// readers would take apart differently, since no archive the panel, GNU tar
// or Python write holds it and it could hide a member from the count.
//
// Memory stays small: one 512-byte block, the text of one extended header
// (at most 1 MiB, as the library allows) and a member's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace hostagent {

class TarGuard {
 public:
  // The next bytes of the stream. An error with the German reason once the
  // stream holds what the library must not read; from then on every call
  // returns it again.
  base::Error feed(const char* data, size_t size);

 private:
  enum class Phase {
    Header,     // collecting a 512-byte header
    Extension,  // collecting an extension block of an old GNU sparse header
    Body,       // the text of an extended header or a long name
    MapCount,   // the first line of a member's data: its count of regions
    Skip,       // data and padding that need no look
    Ended,      // past the end mark: the library reads no further
    Refused,
  };

  base::Error refuse(std::string why);
  base::Error header();
  base::Error special(char type, int64_t size);
  base::Error member(char type, int64_t size);
  base::Error extension();
  base::Error bodyDone();
  base::Error pax();
  base::Error addRegions(int64_t count);
  base::Error dataStart();
  base::Error mapByte(char c);
  void nextMember();
  std::string shownName() const;

  Phase phase_ = Phase::Header;
  char block_[512];
  size_t have_ = 0;     // bytes of block_ collected
  int64_t skip_ = 0;    // bytes to pass in Phase::Skip
  std::string error_;   // once refused

  // The special header whose body is being read.
  char bodyType_ = 0;
  int64_t bodyLeft_ = 0;
  int64_t bodyPad_ = 0;
  std::string body_;  // of 'x' and 'L' only; others are passed

  // What the headers before a member say about it; cleared at each member.
  int chain_ = 0;  // headers of the member so far
  bool seenPax_ = false, seenLongName_ = false, seenLongLink_ = false;
  bool nameSet_ = false;  // the first header in the stream that names it wins
  std::string name_;
  bool paxSize_ = false;
  int64_t paxSizeValue_ = 0;
  bool sparsePending_ = false;  // GNU.sparse.major or .minor in this member's pax
  int64_t regions_ = 0;        // regions the library lists for this member

  // The member's data while its map's count line is read.
  int64_t dataLeft_ = 0;
  int64_t padLeft_ = 0;
  std::string line_;  // the count line so far (at most 100 bytes)
  bool lineComment_ = false;
  int64_t countValue_ = 0;

  // The library keeps these from one member to the next: a member's pax
  // header may set one of them alone and rely on the other from before.
  int sparseMajor_ = 0, sparseMinor_ = 0;
  int64_t sparseOffset_ = 0, sparseNumbytes_ = 0;
};

}  // namespace hostagent
