#include "hosting/hostagent/backup/unpack_ahead.h"

#include <archive.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hosting/hostagent/backup/tar_guard.h"
#include "hosting/hostagent/db/import_archive.h"
#include "hosting/hostagent/db/import_stream.h"

namespace hostagent {
namespace {

constexpr size_t kUnpackedBlock = 256 << 10;
constexpr size_t kUnpackedBlocks = 4;

}  // namespace

struct UnpackAhead::State {
  // One block of unpacked bytes; an empty one after the last.
  struct Block {
    std::vector<char> bytes;
    size_t size = 0;
  };

  explicit State(int fd) : file(fd, "Sicherung") {}

  ~State() {
    if (tar) archive_read_free(tar);
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    changed.notify_all();
    if (unpacker.joinable()) unpacker.join();
  }

  // The unpacking thread: fills free blocks until the end or a failure.
  void unpack() {
    for (;;) {
      Block block;
      {
        std::unique_lock<std::mutex> lock(mu);
        changed.wait(lock, [&] { return stopping || !spare.empty(); });
        if (stopping) return;
        block = std::move(spare.back());
        spare.pop_back();
      }
      block.bytes.resize(kUnpackedBlock);
      block.size = 0;
      base::Error err;
      while (block.size < block.bytes.size()) {
        auto got = gunzip->read(block.bytes.data() + block.size, block.bytes.size() - block.size);
        if (got.err) {
          err = std::move(got.err);
          break;
        }
        if (got.value == 0) break;
        block.size += got.value;
      }
      // Bytes the guard refuses never reach the library: it gets the
      // refusal as its read error instead, where the block would begin.
      base::Error refused = guard.feed(block.bytes.data(), block.size);
      std::lock_guard<std::mutex> lock(mu);
      const bool last = refused || err || block.size < block.bytes.size();
      if (refused) {
        failure = refused.text();
        filled.push_back(Block{});
        changed.notify_all();
        return;
      }
      if (err) failure = err.text();
      if (block.size > 0 || last) filled.push_back(std::move(block));
      if (last && filled.back().size > 0) filled.push_back(Block{});
      changed.notify_all();
      if (last) return;
    }
  }

  // libarchive's read callback, on the reading thread: the block handed out
  // before goes back to the unpacker, the next one comes.
  static la_ssize_t next(struct archive* a, void* self, const void** out) {
    State& s = *static_cast<State*>(self);
    std::unique_lock<std::mutex> lock(s.mu);
    // Past the end nothing more comes; asked again, the end again.
    if (s.reading && s.reading->size == 0) return s.ended(a);
    if (s.reading) {
      s.spare.push_back(std::move(*s.reading));
      s.reading.reset();
      s.changed.notify_all();
    }
    s.changed.wait(lock, [&] { return !s.filled.empty(); });
    s.reading = std::move(s.filled.front());
    s.filled.pop_front();
    if (s.reading->size == 0) return s.ended(a);
    *out = s.reading->bytes.data();
    return static_cast<la_ssize_t>(s.reading->size);
  }

  la_ssize_t ended(struct archive* a) const {
    if (failure.empty()) return 0;
    archive_set_error(a, EIO, "%s", failure.c_str());
    return -1;
  }

  FdReader file;
  std::unique_ptr<Reader> gunzip;
  TarGuard guard;  // the unpacking thread's alone
  struct archive* tar = nullptr;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Block> spare = std::vector<Block>(kUnpackedBlocks);
  std::deque<Block> filled;
  std::optional<Block> reading;  // lent to libarchive
  std::string failure;
  bool stopping = false;
  std::thread unpacker;  // last: it uses all of the above
};

UnpackAhead::UnpackAhead(std::unique_ptr<State> state) : state_(std::move(state)) {}

UnpackAhead::~UnpackAhead() = default;

struct archive* UnpackAhead::tar() const { return state_->tar; }

base::Result<std::unique_ptr<UnpackAhead>> UnpackAhead::open(int fd) {
  const base::Error damaged("Archiv ist beschädigt");
  auto state = std::make_unique<State>(fd);
  auto gunzip = gzipReader(state->file);
  if (gunzip.err) return damaged;
  state->gunzip = std::move(gunzip.value);
  State* s = state.get();
  s->unpacker = std::thread([s] { s->unpack(); });
  s->tar = archive_read_new();
  if (!s->tar) return damaged;
  archive_read_support_format_tar(s->tar);
  if (archive_read_open(s->tar, s, nullptr, &State::next, nullptr) != ARCHIVE_OK) {
    // A stream cut off before the first header fails as a read, with its cause.
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->failure.empty()) return base::Error("Archiv ist beschädigt: " + s->failure);
    return damaged;
  }
  return std::unique_ptr<UnpackAhead>(new UnpackAhead(std::move(state)));
}

}  // namespace hostagent
