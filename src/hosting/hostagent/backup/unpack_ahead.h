// A tar reader over a gzip file whose unpacking runs on a thread of its
// own, ahead of the reader: for an archive of many small files, unpacking
// is most of what the reading thread would otherwise do. The unpacked
// bytes reach the tar library through a GuardedStream.
#pragma once

#include <memory>

#include "base/error.h"

struct archive;

namespace hostagent {

class UnpackAhead {
 public:
  // Over the gzip file open at fd (not taken over; it outlives this).
  // "Archiv ist beschädigt" when it is no gzip file or does not begin like
  // a tar stream; "Archiv ist beschädigt: <cause>" when unpacking fails or
  // the guard refuses before the first header.
  static base::Result<std::unique_ptr<UnpackAhead>> open(int fd);
  ~UnpackAhead();
  UnpackAhead(const UnpackAhead&) = delete;
  UnpackAhead& operator=(const UnpackAhead&) = delete;

  // The tar reader: members in order; an unpacking failure shows as its
  // read error, in German.
  struct archive* tar() const;

  // Once the reader has met the end: whether the stream reached its end
  // mark, or stopped after a member without one.
  bool ended() const;

 private:
  struct State;
  explicit UnpackAhead(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hostagent
