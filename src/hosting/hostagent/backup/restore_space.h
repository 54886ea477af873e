// Whether the files of a restore fit onto the disk of the site folder. The
// live site stays in place until the end, so the restored copy needs room
// of its own; a restore that ran the disk full would stop every site and
// service on it. What each member takes on disk (its data, not its length:
// holes take nothing) is counted before it is written, against the free
// space less a reserve for the server. When the space measured is used up
// it is measured again, since files written meanwhile are in it by then.
#pragma once

#include <cstdint>

#include "base/error.h"

struct archive_entry;

namespace hostagent {

class RestoreSpace {
 public:
  // dirFd: a folder on the file system the files go to.
  explicit RestoreSpace(int dirFd);

  // Counts the member; false once the members counted no longer fit.
  bool take(struct archive_entry* e);
  bool exhausted() const { return short_; }
  // After take failed: the text, with all members counted (the caller
  // counts the rest of the folder part first, writing nothing); untouched:
  // no database was imported either.
  base::Error shortage(bool untouched) const;

 private:
  bool measure();

  int dirFd_;
  bool bounded_ = true;  // a file system that counts its blocks
  int64_t block_ = 4096;
  int64_t reserve_ = 0;
  int64_t freeAtStart_ = -1;
  int64_t counted_ = 0;  // all members so far
  int64_t left_ = 0;     // what may still be counted before measuring again
  bool measured_ = false;
  bool short_ = false;
};

}  // namespace hostagent
