#include "hosting/hostagent/backup/unpack_ahead.h"

#include <archive.h>

#include <string>
#include <thread>
#include <vector>

#include "hosting/hostagent/backup/guarded_stream.h"
#include "hosting/hostagent/backup/restore_errors.h"
#include "hosting/hostagent/db/import_archive.h"
#include "hosting/hostagent/db/import_stream.h"

namespace hostagent {
namespace {

// A read of the gzip stream that fails hands out nothing of what it read:
// small reads keep what is lost small, so that a message about where an
// archive breaks off names the member it breaks off in.
constexpr size_t kUnpacked = 64 << 10;

}  // namespace

struct UnpackAhead::State {
  explicit State(int fd) : file(fd, "Sicherung") {}

  ~State() {
    stream.stop();
    if (unpacker.joinable()) unpacker.join();
  }

  // The unpacking thread: until the end, a failure or a reader that stopped.
  void unpack() {
    std::vector<char> buf(kUnpacked);
    for (;;) {
      auto got = gunzip->read(buf.data(), buf.size());
      if (got.err) return stream.end(base::Error(gzipFault(got.err.text(), stream.position())));
      if (got.value == 0) return stream.end();
      if (stream.put(buf.data(), got.value)) return;
    }
  }

  FdReader file;
  std::unique_ptr<Reader> gunzip;
  GuardedStream stream;
  struct archive* tar = nullptr;
  std::thread unpacker;  // last: it uses all of the above
};

UnpackAhead::UnpackAhead(std::unique_ptr<State> state) : state_(std::move(state)) {}

UnpackAhead::~UnpackAhead() = default;

struct archive* UnpackAhead::tar() const { return state_->tar; }

bool UnpackAhead::ended() const { return state_->stream.ended(); }

base::Result<std::unique_ptr<UnpackAhead>> UnpackAhead::open(int fd) {
  auto state = std::make_unique<State>(fd);
  auto gunzip = gzipReader(state->file);
  if (gunzip.err) return base::Error("Archiv ist beschädigt");
  state->gunzip = std::move(gunzip.value);
  State* s = state.get();
  s->unpacker = std::thread([s] { s->unpack(); });
  auto tar = s->stream.open();
  if (tar.err) return tar.err;
  s->tar = tar.value;
  return std::unique_ptr<UnpackAhead>(new UnpackAhead(std::move(state)));
}

}  // namespace hostagent
