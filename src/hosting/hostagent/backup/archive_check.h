// A backup's archive read back while it is written, the way a restore
// reads it: the tar stream on its way to the compressor also passes a
// thread of its own that reads it through the restore's header guard and
// member checks and compares each member with what the writer wrote. A
// backup is done only when its archive passes, so no difference between
// what the tar library writes and what the restore takes can hide behind a
// finished backup.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "hosting/hostagent/backup/guarded_stream.h"

namespace hostagent {

class ArchiveCheck {
 public:
  ArchiveCheck();
  // Without finish: the reading stops, nothing is reported.
  ~ArchiveCheck();
  ArchiveCheck(const ArchiveCheck&) = delete;
  ArchiveCheck& operator=(const ArchiveCheck&) = delete;

  // The writer's side. A member as it is about to be written: its name,
  // type (S_IFREG, …) and length (0 for others than files).
  void expect(const std::string& name, mode_t type, int64_t size);
  // The tar stream's next bytes; once the check has failed, its reason.
  base::Error feed(const char* data, size_t size);
  // The stream is complete: the check's outcome once it has read it all,
  // "die Sicherung ließe sich nicht wiederherstellen: …" when it fails.
  base::Error finish();

 private:
  struct Expected {
    std::string name;
    mode_t type = 0;
    int64_t size = 0;
  };
  void read();  // the reading thread
  base::Error readAll();
  base::Error failure();

  GuardedStream stream_;
  std::mutex mu_;
  std::deque<Expected> expected_;  // guarded by mu_
  std::string failure_;            // guarded by mu_
  bool read_ = false;              // to its end and found whole; guarded by mu_
  bool finished_ = false;
  std::thread reader_;  // last: it uses all of the above
};

}  // namespace hostagent
