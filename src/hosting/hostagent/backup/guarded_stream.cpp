#include "hosting/hostagent/backup/guarded_stream.h"

#include <cstring>

namespace hostagent {
namespace {

constexpr size_t kStreamBlock = 256 << 10;
constexpr size_t kStreamBlocks = 4;

}  // namespace

GuardedStream::GuardedStream() : spare_(kStreamBlocks) {}

GuardedStream::~GuardedStream() {
  if (tar_) archive_read_free(tar_);
}

void GuardedStream::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  changed_.notify_all();
}

base::Error GuardedStream::put(const char* data, size_t size) {
  while (size > 0) {
    if (over_) {
      std::lock_guard<std::mutex> lock(mu_);
      return base::Error(failure_.empty() ? "das Archiv wird nicht mehr gelesen" : failure_);
    }
    if (!current_) {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [&] { return stopped_ || !spare_.empty(); });
      if (stopped_) {
        over_ = true;
        continue;
      }
      current_ = std::move(spare_.back());
      spare_.pop_back();
      current_->bytes.resize(kStreamBlock);
      current_->size = 0;
    }
    const size_t take = std::min(size, kStreamBlock - current_->size);
    std::memcpy(current_->bytes.data() + current_->size, data, take);
    // Bytes the guard refuses never reach the library: it gets the refusal
    // as its read error instead, where their block would begin.
    if (base::Error refused = guard_.feed(data, take)) {
      current_.reset();
      finish(refused.text());
      return refused;
    }
    current_->size += take;
    data += take;
    size -= take;
    if (current_->size == kStreamBlock) push();
  }
  return {};
}

void GuardedStream::push() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Known before the reader can meet the end mark in this block.
    ended_ = guard_.ended();
    filled_.push_back(std::move(*current_));
  }
  current_.reset();
  changed_.notify_all();
}

void GuardedStream::finish(std::string failure) {
  over_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = std::move(failure);
    ended_ = guard_.ended();
    filled_.push_back(Block{});
  }
  changed_.notify_all();
}

void GuardedStream::end(base::Error failure) {
  if (over_) return;
  // What came before a failure is read first: a member in it may be what
  // went wrong first.
  if (current_ && current_->size > 0) push();
  current_.reset();
  if (!failure) failure = guard_.finish();
  finish(failure ? failure.text() : "");
}

la_ssize_t GuardedStream::next(struct archive* a, void* self, const void** out) {
  GuardedStream& s = *static_cast<GuardedStream*>(self);
  std::unique_lock<std::mutex> lock(s.mu_);
  // Past the end nothing more comes; asked again, the end again.
  if (s.reading_ && s.reading_->size == 0) return s.endOfStream(a);
  if (s.reading_) {
    s.spare_.push_back(std::move(*s.reading_));
    s.reading_.reset();
    s.changed_.notify_all();
  }
  s.changed_.wait(lock, [&] { return !s.filled_.empty(); });
  s.reading_ = std::move(s.filled_.front());
  s.filled_.pop_front();
  if (s.reading_->size == 0) return s.endOfStream(a);
  *out = s.reading_->bytes.data();
  return static_cast<la_ssize_t>(s.reading_->size);
}

la_ssize_t GuardedStream::endOfStream(struct archive* a) const {
  if (failure_.empty()) return 0;
  archive_set_error(a, kStreamFault, "%s", failure_.c_str());
  return -1;
}

base::Result<struct archive*> GuardedStream::open() {
  const base::Error damaged("Archiv ist beschädigt");
  if (tar_) return tar_;
  tar_ = archive_read_new();
  if (!tar_) return damaged;
  archive_read_support_format_tar(tar_);
  if (archive_read_open(tar_, this, nullptr, &GuardedStream::next, nullptr) != ARCHIVE_OK) {
    // A stream cut off before the first header fails as a read, with its cause.
    std::lock_guard<std::mutex> lock(mu_);
    if (!failure_.empty()) return base::Error("Archiv ist beschädigt: " + failure_);
    return damaged;
  }
  return tar_;
}

bool GuardedStream::ended() {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

}  // namespace hostagent
