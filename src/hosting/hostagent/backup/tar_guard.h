// A watch on an unpacked tar stream before the tar library reads it. The
// library takes a member's whole map of data regions into lists of its own
// while it reads the member's header, before the caller sees the member:
// two million one-byte regions would cost the root agent hundreds of
// megabytes, whatever the caller checks afterwards. The guard follows the
// stream's framing the way the library reads it (headers, extension
// headers, data rounded up to 512 bytes) and refuses a member whose map
// holds more entries than the backup ever writes, before the library gets
// to that map. It also refuses framing that the library and other tar
// readers would take apart differently, since no archive the panel, GNU tar
// or Python write holds it and it could hide a member from the count, and
// a member with holes whose stored data is not exactly what its map
// declares: the library would hand out less than the file holds, or pass
// over what it holds beyond that unseen.
//
// Memory stays small: one 512-byte block, the text of one extended header
// (at most 1 MiB, as the library allows) and a member's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace hostagent {

// A member as the guard frames it, once its headers and map are read.
struct GuardedMember {
  std::string name;
  int64_t data = 0;     // the bytes of content stored (with holes: the regions')
  int64_t entries = 0;  // entries of its map as the library lists them; 0 without holes
  bool operator==(const GuardedMember&) const = default;
};

class TarGuard {
 public:
  struct Tally;

  // The next bytes of the stream. An error with the German reason once the
  // stream holds what the library must not read; from then on every call
  // returns it again.
  base::Error feed(const char* data, size_t size);

  // The stream has ended: an error when it ends inside a header or a
  // member's data. Ending after a member without the end mark is no error
  // here; ended() tells the two apart.
  base::Error finish();

  // The end mark (a zero block) has been read: the stream is complete.
  bool ended() const { return phase_ == Phase::Ended; }

  // Where the stream stands, for messages about it: "nach <member>" or
  // "im Eintrag <member>", empty before the first member.
  std::string position() const;

  // Called with each member as it is framed.
  void watch(std::function<void(const GuardedMember&)> seen) { seen_ = std::move(seen); }

 private:
  enum class Phase {
    Header,     // collecting a 512-byte header
    Extension,  // collecting an extension block of an old GNU sparse header
    Body,       // the text of an extended header or a long name
    Map,        // the first lines of a member's data: its map in the 1.0 form
    Skip,       // data and padding that need no look
    Ended,      // past the end mark: the library reads no further
    Refused,
  };

  base::Error refuse(std::string why);
  base::Error unreadableMap();
  base::Error header();
  base::Error special(char type, int64_t size);
  base::Error member(char type, int64_t size);
  base::Error extension();
  base::Error bodyDone();
  base::Error pax();
  base::Error tooMany();
  base::Error addEntries(const Tally& tally);
  base::Error dataStart();
  base::Error mapByte(char c);
  base::Error mapNumber(int64_t v);
  base::Error framed(bool sparse, int64_t skip);
  void nextMember();
  std::string shownName() const;

  Phase phase_ = Phase::Header;
  char block_[512];
  size_t have_ = 0;     // bytes of block_ collected
  int64_t skip_ = 0;    // bytes to pass in Phase::Skip
  std::string error_;   // once refused
  std::string last_;    // the name of the last member framed
  std::function<void(const GuardedMember&)> seen_;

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
  int64_t entries_ = 0;   // map entries the library lists for this member
  int64_t declared_ = 0;  // the bytes of data they take from the stream

  // The member's data while its 1.0 map is read.
  int64_t dataLeft_ = 0;
  int64_t padLeft_ = 0;
  int64_t mapRead_ = 0;   // bytes of the map so far
  int64_t numbers_ = -1;  // numbers of the map still to come; -1 before the count
  bool offsetNext_ = true;
  int64_t offset_ = 0;    // of the entry whose length comes next
  std::string line_;      // the line so far (at most 100 bytes)
  bool lineComment_ = false;
  int64_t value_ = 0;

  // The library keeps these from one member to the next: a member's pax
  // header may set one of them alone and rely on the other from before.
  int sparseMajor_ = 0, sparseMinor_ = 0;
  int64_t sparseOffset_ = 0, sparseNumbytes_ = 0;
};

}  // namespace hostagent
