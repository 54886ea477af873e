#include "hosting/hostagent/backup/parallel_gzip.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files.h"

namespace hostagent {
namespace {

constexpr size_t kBlock = 1 << 20;
constexpr size_t kWindow = 32 << 10;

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
}

ParallelGzip::~ParallelGzip() {
  for (auto& f : queue_) {
    if (f.valid()) f.wait();
  }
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
  queue_.push_back(std::async(std::launch::async, [in = std::move(in), dict = std::move(dict), level, last] {
    Block b;
    b.length = in.size();
    b.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
    b.compressed = deflateBlock(in, dict, level, last);
    return b;
  }));
  pending_.clear();
  pending_.reserve(kBlock);
}

base::Error ParallelGzip::drain(size_t keep) {
  while (queue_.size() > keep) {
    Block b = queue_.front().get();
    queue_.pop_front();
    if (err_) continue;
    if (b.compressed.empty()) {
      err_ = base::Error("Kompression fehlgeschlagen");
      continue;
    }
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, b.crc, static_cast<z_off_t>(b.length)));
    total_ += b.length;
    err_ = put(b.compressed);
  }
  return err_;
}

base::Error ParallelGzip::write(std::string_view data) {
  if (err_) return err_;
  while (!data.empty()) {
    const size_t take = std::min(data.size(), kBlock - pending_.size());
    pending_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (pending_.size() == kBlock) {
      dispatch(false);
      if (base::Error e = drain(inFlight_)) return e;
    }
  }
  return {};
}

base::Error ParallelGzip::close() {
  if (closed_) return err_;
  closed_ = true;
  if (!err_) dispatch(true);
  if (base::Error e = drain(0)) return e;
  std::string trailer;
  putLE32(trailer, crc_);
  putLE32(trailer, static_cast<uint32_t>(total_ & 0xffffffffu));
  err_ = put(trailer);
  return err_;
}

}  // namespace hostagent
