// The tar stream of an archive being written, on top of a gzip stream.
// Members come from files opened by the agent itself relative to their
// folder without following links, so a link swapped in while the walk runs
// is never read through; a file that changes size meanwhile is written with
// exactly the size of its header and the log says so. A file with holes is
// read for its data alone.
//
// Plain members (plainUstarHeader) are written here, their content read
// straight into the stream's buffer; the tar library writes the others
// (long or non-ASCII names, holes, large values) into the same buffer, so
// the stream is the one the library alone would write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hosting/hostagent/backup/archive_check.h"
#include "hosting/hostagent/backup/left_out.h"
#include "hosting/hostagent/backup/sparse_files.h"

struct archive;

namespace agent {
class Writer;
}

namespace hostagent {

class ParallelGzip;

// What a member header says.
struct FileInfo {
  mode_t mode = 0;  // type and permission bits
  int64_t size = 0;
  int64_t mtime = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool names = true;  // owner and group names looked up
  std::string link;   // target of a symbolic link
  std::vector<DataRegion> regions;  // a file with holes: where its data lies
};
FileInfo infoOf(const struct stat& st);
// A generated member (dump, manifest): regular, 0600, now, root without names.
FileInfo fakeInfo(int64_t size);

class tarWriter {
 public:
  tarWriter(ParallelGzip& gz, agent::Writer* log);
  ~tarWriter();
  tarWriter(const tarWriter&) = delete;
  tarWriter& operator=(const tarWriter&) = delete;

  base::Error open();
  // Writes the header, then exactly info.size bytes of contentFd from its
  // start (-1: none).
  // Folders and regular files count; links do not.
  base::Error addFile(const std::string& name, const FileInfo& info, int contentFd);
  // A generated member from memory; not counted.
  base::Error addFile(const std::string& name, const FileInfo& info, std::string_view content);
  // The tree of entry (a top-level name inside the folder dirFd) under prefix.
  base::Error addTree(int dirFd, const std::string& entry, const std::string& prefix);
  // Ends the tar stream (the gzip stream stays open) and waits for the
  // check of all that was written: an archive its restore would refuse
  // fails here.
  base::Error close();

  int64_t count() const { return count_; }
  // What the trees added so far left out, with a note in the log for each.
  LeftOut& leftOut() { return leftOut_; }

 private:
  base::Error fail();
  // The member through the tar library: header, content, padding.
  base::Error addByLibrary(const std::string& name, const FileInfo& info, int contentFd);
  // Exactly size bytes of fd: the data of each region read where it lies,
  // the holes between them passed over.
  base::Error copyRegions(const std::string& name, int fd, const std::vector<DataRegion>& regions, int64_t size);
  // Exactly size bytes of fd from its start, read into the stream's buffer.
  base::Error copyPlain(const std::string& name, int fd, int64_t size);
  void noteShrunk(const std::string& name, int64_t now, int64_t size);
  void noteGrown(const std::string& name, int64_t size);
  const std::string& userName(uid_t uid);
  const std::string& groupName(gid_t gid);

  // The stream's buffer: whatever writes a member appends to it, and each
  // full one goes to the check and the compressor, as the library's own
  // blocks did.
  base::Error put(const char* data, size_t size);
  base::Error putZeros(size_t size);
  base::Error flush();
  static ssize_t fromLibrary(struct archive* a, void* self, const void* data, size_t size);

  struct archive* a_;
  ParallelGzip& gz_;
  ArchiveCheck check_;  // reads what goes to gz_
  agent::Writer* log_;
  int64_t count_ = 0;
  LeftOut leftOut_;
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
  std::vector<char> buf_;  // the content on its way into the library
  std::vector<char> out_;  // the stream's buffer
  size_t used_ = 0;        // of out_
  int64_t handed_ = 0;     // bytes of the stream gone to the check and the compressor
};

}  // namespace hostagent
