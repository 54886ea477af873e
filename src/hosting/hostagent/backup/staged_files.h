// The folder part of an archive written into the staging folder of a
// restore. Folders and links are made by the thread that reads the archive,
// in archive order; small files are read into memory (a bounded amount at
// a time) and written by a few threads of their own, because per file the
// file system's work, not the reading, is what takes the time. The outcome
// is that of writing the members one by one in archive order: a member
// waits for any earlier one still being written at its own path or at a
// folder on its way, and the error reported is that of the first member
// in archive order that failed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "hosting/hostagent/sites/site_ids.h"

struct archive;
struct archive_entry;

namespace base::nofollow {
class Dir;
}

namespace hostagent {

// Links the restore goes on without: they could not be made (for another
// reason than an earlier member at their path) or not handed to their owner.
struct LinksLeftOut {
  int64_t count = 0;
  std::string first;  // the first one's path below the staging folder
  int err = 0;        // and the errno of its failure
};

class StagedFiles {
 public:
  // root is the open staging folder, which outlives this; messages name a
  // member by the path it has once restored, shown (the site folder's
  // path) joined with its place below root. Links belong to linkOwner from
  // the moment they are made; without one they stay root's.
  StagedFiles(const base::nofollow::Dir& root, std::string shown, std::optional<Ids> linkOwner);
  // Stops the writers; files not yet written are left out.
  ~StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // One regular file, folder or link below the staging folder at rel (clean,
  // relative), its content read from a; a file no backup writes is refused
  // as damaged before anything of it is written. A member that a link or a
  // file on its way would lead out, or that a link stands in place of, is
  // skipped.
  // A link is made with its target, wherever that points: nothing here or
  // later in the restore goes through a link. One that fails is counted in
  // linksLeftOut, not as an error.
  // Once a file has failed, the first error in archive order.
  base::Error add(struct archive* a, struct archive_entry* e, const std::string& rel);

  // Waits until every file given so far is written; the first error in
  // archive order.
  base::Error finish();

  // Regular files written.
  int64_t written() const;

  // The links left out so far, for the thread that adds the members: it
  // alone makes links.
  const LinksLeftOut& linksLeftOut() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hostagent
