#include "hosting/hostagent/backup/parallel_gzip.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/files.h"

namespace hostagent {
namespace {

constexpr size_t kBlock = 1 << 20;
constexpr size_t kWindow = 32 << 10;
// Runs of zeros, as a file's joined holes bring them, are looked for in
// slices of this size: the tar writer hands over whole multiples of it.
constexpr size_t kSlice = 64 << 10;
// A run at least this long ends the block before it and goes out as copies
// of zeros deflated once; a shorter one is compressed with its neighbours,
// which costs less than the block it would cut off.
constexpr size_t kZeroRun = 256 << 10;
// At most this many zeros in one entry of the queue.
constexpr size_t kZeroPiece = 64 * kBlock;

// One block as raw deflate: sync-flushed to a byte boundary, or finished
// for the last one, so the blocks join into one stream.
std::string deflateBlock(const std::string& in, const std::string& dict, int level, bool last) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  if (!dict.empty()) {
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
  }
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool ok = last ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0);
  out.resize(ok ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

bool allZero(std::string_view s) {
  return !s.empty() && s[0] == '\0' && std::memcmp(s.data(), s.data() + 1, s.size() - 1) == 0;
}

// Zeros deflated once, at the best level (four times as tight as the
// fastest for zeros), with their checksum and the operator that appends it
// to another. They refer to nothing before them, so they stand anywhere in
// the stream.
struct PackedZeros {
  std::string bytes;
  uint32_t crc = 0;
  uLong append = 0;
  explicit PackedZeros(size_t n) {
    const std::string zeros(n, '\0');
    bytes = deflateBlock(zeros, {}, Z_BEST_COMPRESSION, false);
    crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n)));
    append = crc32_combine_gen(static_cast<z_off_t>(n));
  }
};

void putLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

ParallelGzip::ParallelGzip(int fd, int level, unsigned threads) : fd_(fd), level_(level) {
  if (threads == 0) threads = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
  inFlight_ = threads * 2;
  pending_.reserve(kBlock);
  // Header: no name, no time, unknown system.
  static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
  err_ = put(std::string_view(reinterpret_cast<const char*>(header), sizeof header));
  writer_ = std::thread([this] { writeBlocks(); });
}

ParallelGzip::~ParallelGzip() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

base::Error ParallelGzip::put(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("write", "Archiv", errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error ParallelGzip::failure() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

void ParallelGzip::writeBlocks() {
  for (;;) {
    std::future<Block> next;
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [&] { return !queue_.empty() || finished_; });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
    }
    Block b = next.get();
    base::Error err;
    if (b.compressed.empty()) {
      err = base::Error("Kompression fehlgeschlagen");
    } else {
      crc_ = static_cast<uint32_t>(crc32_combine(crc_, b.crc, static_cast<z_off_t>(b.length)));
      total_ += b.length;
      if (!failure()) err = put(b.compressed);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.pop_front();
      if (err && !err_) err_ = err;
    }
    changed_.notify_all();
  }
}

void ParallelGzip::dispatch(bool last) {
  std::string in = std::move(pending_);
  std::string dict = dictionary_;
  if (in.size() >= kWindow) {
    dictionary_.assign(in, in.size() - kWindow, kWindow);
  } else {
    dictionary_ += in;
    if (dictionary_.size() > kWindow) dictionary_.erase(0, dictionary_.size() - kWindow);
  }
  const int level = level_;
  enqueue(std::async(std::launch::async, [in = std::move(in), dict = std::move(dict), level, last] {
    Block b;
    b.length = in.size();
    b.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
    b.compressed = deflateBlock(in, dict, level, last);
    return b;
  }));
  pending_.clear();
  pending_.reserve(kBlock);
}

void ParallelGzip::enqueue(std::future<Block> block) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return queue_.size() < inFlight_; });
    queue_.push_back(std::move(block));
  }
  changed_.notify_all();
}

void ParallelGzip::putZeros(uint64_t run) {
  static const PackedZeros block(kBlock), slice(kSlice);
  while (run > 0) {
    const PackedZeros& unit = run >= kBlock ? block : slice;
    const size_t size = run >= kBlock ? kBlock : kSlice;
    Block b;
    while (run >= size && b.length < kZeroPiece) {
      b.compressed += unit.bytes;
      b.crc = static_cast<uint32_t>(crc32_combine_op(b.crc, unit.crc, unit.append));
      b.length += size;
      run -= size;
    }
    std::promise<Block> ready;
    ready.set_value(std::move(b));
    enqueue(ready.get_future());
  }
  dictionary_.assign(kWindow, '\0');
}

base::Error ParallelGzip::endZeros() {
  const uint64_t run = std::exchange(zeros_, 0);
  if (run >= kZeroRun) {
    if (!pending_.empty()) dispatch(false);
    putZeros(run);
    return failure();
  }
  static const std::string slice(kSlice, '\0');
  for (uint64_t done = 0; done < run; done += kSlice) {
    if (base::Error e = append(slice)) return e;
  }
  return {};
}

base::Error ParallelGzip::append(std::string_view data) {
  while (!data.empty()) {
    const size_t take = std::min(data.size(), kBlock - pending_.size());
    pending_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (pending_.size() == kBlock) {
      dispatch(false);
      if (base::Error e = failure()) return e;
    }
  }
  return {};
}

base::Error ParallelGzip::write(std::string_view data) {
  if (base::Error e = failure()) return e;
  while (!data.empty()) {
    const std::string_view slice = data.substr(0, kSlice);
    data.remove_prefix(slice.size());
    if (slice.size() == kSlice && allZero(slice)) {
      zeros_ += kSlice;
      continue;
    }
    if (base::Error e = endZeros()) return e;
    if (base::Error e = append(slice)) return e;
  }
  return {};
}

base::Error ParallelGzip::close() {
  if (closed_) return failure();
  closed_ = true;
  // Its errors are the stream's own, which the checks below report.
  if (!failure()) (void)endZeros();
  if (!failure()) dispatch(true);
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
  }
  changed_.notify_all();
  writer_.join();
  if (base::Error e = failure()) return e;
  std::string trailer;
  putLE32(trailer, crc_);
  putLE32(trailer, static_cast<uint32_t>(total_ & 0xffffffffu));
  base::Error e = put(trailer);
  std::lock_guard<std::mutex> lock(mu_);
  err_ = e;
  return e;
}

}  // namespace hostagent
