/*
 * Moves SQL text from a Reader to a Sink in bounded pieces and can drop or rewrite lines on the
 * way. filterSQL splits a fixed buffer into lines, asks leavesDatabase which of them have to go,
 * lets writeCleaned cut DEFINER clauses from the others, and gathers the result in a BufferedSink
 * that is flushed at the end. CountReader and SlowReader wrap another Reader and can therefore be
 * stacked. Errors of either side come back as return values and end the copy.
 */
#include "hosting/hostagent/db/import_stream.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace hostagent {
namespace {

// Bounds the work per line: an INSERT line can be huge, and the line checks look at this many
// bytes of it at most.
constexpr size_t kHead = 4096;

struct DumpPatterns {
  RE2 createOrUse{R"((?i)^\s*(CREATE\s+DATABASE|USE\s+[`"A-Za-z]))"};
  RE2 versioned{R"((?i)^/\*!\d+\s+(CREATE\s+DATABASE|USE\s))"};
  // Takes the whitespace before the clause along: "CREATE DEFINER=`root`@`localhost` PROCEDURE
  // p()" becomes "CREATE PROCEDURE p()". "SQL SECURITY DEFINER" has no equals sign and stays.
  RE2 definer{R"((?i)\s*DEFINER\s*=\s*(`[^`]*`|'[^']*'|[A-Za-z0-9_.%-]+)@(`[^`]*`|'[^']*'|[A-Za-z0-9_.%-]+))"};
};

// Compiled once, at the first use; C++ makes the initialisation of a local static thread-safe.
const DumpPatterns& dumpPatterns() {
  static const DumpPatterns p;
  return p;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether the line (or its start) creates a database or switches to one.
// Only lines whose first visible character could begin such a statement
// reach the expressions, so the data lines of a dump cost one look.
bool leavesDatabase(std::string_view line) {
  std::string_view head = line.substr(0, kHead);
  size_t i = 0;
  while (i < head.size() && isSpace(head[i])) ++i;
  // Blank lines are kept.
  if (i == head.size()) return false;
  const char c = head[i];
  if (c == '/') {
    return i == 0 && re2::RE2::PartialMatch(re2::StringPiece(head.data(), head.size()), dumpPatterns().versioned);
  }
  if (c != 'C' && c != 'c' && c != 'U' && c != 'u') return false;
  return re2::RE2::PartialMatch(re2::StringPiece(head.data(), head.size()), dumpPatterns().createOrUse);
}

// A cheap look that spares most lines the copy into a string and the regular expression. It
// decides by the head only, but writeCleaned then cleans all of the text it was given.
bool mentionsDefiner(std::string_view line) {
  static constexpr std::string_view kWord = "DEFINER";
  std::string_view head = line.substr(0, kHead);
  if (head.size() < kWord.size()) return false;
  for (size_t i = 0; i + kWord.size() <= head.size(); ++i) {
    // Setting bit 0x20 turns 'D' (0x44) into 'd' (0x64), so one comparison covers both cases.
    if ((head[i] | 0x20) != 'd') continue;
    if (base::EqualFold(head.substr(i, kWord.size()), kWord)) return true;
  }
  return false;
}

// Collects small writes into one buffer of kImportBuffer bytes.
class BufferedSink {
 public:
  explicit BufferedSink(Sink& out) : out_(out) { buf_.reserve(kImportBuffer); }

  base::Error write(const char* data, size_t n) {
    // Flushing first keeps the order of the bytes. With 1048000 bytes held, 1000 more would exceed
    // 1048576, so the held ones go out and the buffer restarts with 1000.
    if (buf_.size() + n > kImportBuffer) {
      if (base::Error e = flush()) return e;
    }
    // The buffer is empty at this point, so a large block can bypass it without overtaking
    // anything.
    if (n >= kImportBuffer) return out_.write(data, n);
    buf_.append(data, n);
    return {};
  }
  base::Error write(std::string_view s) { return write(s.data(), s.size()); }

  // Has to be called at the end: there is no destructor that would write what is left.
  base::Error flush() {
    if (buf_.empty()) return {};
    base::Error e = out_.write(buf_.data(), buf_.size());
    buf_.clear();
    return e;
  }

 private:
  Sink& out_;
  std::string buf_;
};

// A line (or the held start of one) without its DEFINER clauses.
base::Error writeCleaned(BufferedSink& out, std::string_view line) {
  if (!mentionsDefiner(line)) return out.write(line);
  std::string text(line);
  re2::RE2::GlobalReplace(&text, dumpPatterns().definer, "");
  return out.write(text);
}

base::Error copyAll(Sink& out, Reader& in) {
  BufferedSink sink(out);
  std::vector<char> buf(kImportBuffer);
  for (;;) {
    auto got = in.read(buf.data(), buf.size());
    if (got.err) return got.err;
    if (got.value == 0) break;
    if (base::Error e = sink.write(buf.data(), got.value)) return e;
  }
  return sink.flush();
}

}  // namespace

// A read interrupted by a signal is repeated; fewer bytes than asked for are a normal result.
base::Result<size_t> FdReader::read(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::ErrnoError("read", name_, errno);
  }
}

// Loops because a pipe may take only part of the data. EPIPE is remembered in gone_, so the caller
// can tell a departed reader from other write errors.
base::Error FdSink::write(const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = base::WriteWithoutSIGPIPE(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) gone_ = true;
      return base::ErrnoError("write", "pipe", errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

base::Result<size_t> CountReader::read(char* buf, size_t n) {
  auto got = in_.read(buf, n);
  // Relaxed order is enough, as the counter is a plain number and no other data is published
  // through it.
  if (!got.err) count_.fetch_add(static_cast<int64_t>(got.value), std::memory_order_relaxed);
  return got;
}

// Checks on both sides of the pause, so a stop during the sleep is noticed before the next read.
// It returns an error and not 0, which would pass for the end of the dump.
base::Result<size_t> SlowReader::read(char* buf, size_t n) {
  if (stop_.stop_requested()) return base::Error("Import abgebrochen");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (stop_.stop_requested()) return base::Error("Import abgebrochen");
  return in_.read(buf, std::min<size_t>(n, 64 * 1024));
}

// Adds to dropped without resetting it, so the caller sets the starting value. Without clean it
// stays untouched.
base::Error filterSQL(Sink& out, Reader& in, bool clean, int64_t& dropped) {
  if (!clean) return copyAll(out, in);
  BufferedSink sink(out);
  std::vector<char> buf(kImportBuffer);
  // The unread bytes are buf[start, end).
  size_t start = 0, end = 0;
  bool eof = false;
  // Inside a line too long to hold: the rest of it passes or is skipped.
  enum class Rest { none, pass, skip } rest = Rest::none;

  auto handleLine = [&](std::string_view line) -> base::Error {
    if (leavesDatabase(line)) {
      ++dropped;
      return {};
    }
    return writeCleaned(sink, line);
  };

  for (;;) {
    if (start == end) {
      if (eof) break;
      start = end = 0;
      auto got = in.read(buf.data(), buf.size());
      if (got.err) return got.err;
      if (got.value == 0) {
        eof = true;
        continue;
      }
      end = got.value;
    }
    const char* data = buf.data() + start;
    const size_t avail = end - start;
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', avail));
    if (rest != Rest::none) {
      const size_t take = nl ? static_cast<size_t>(nl - data) + 1 : avail;
      if (rest == Rest::pass) {
        if (base::Error e = sink.write(data, take)) return e;
      }
      start += take;
      if (nl) rest = Rest::none;
      continue;
    }
    if (nl) {
      // The line feed belongs to the line, so a dropped line leaves no blank one behind.
      const size_t len = static_cast<size_t>(nl - data) + 1;
      if (base::Error e = handleLine(std::string_view(data, len))) return e;
      start += len;
      continue;
    }
    if (eof) {  // the last line, without a line feed
      if (base::Error e = handleLine(std::string_view(data, avail))) return e;
      start = end;
      continue;
    }
    if (avail < buf.size()) {  // an unfinished line: move it to the front and read on
      // The regions can overlap, hence memmove. Since avail is smaller than the buffer, the read
      // below asks for at least one byte, and a result of 0 really means the end.
      std::memmove(buf.data(), data, avail);
      start = 0;
      end = avail;
      auto got = in.read(buf.data() + end, buf.size() - end);
      if (got.err) return got.err;
      if (got.value == 0) eof = true;
      end += got.value;
      continue;
    }
    // A line that fills the whole buffer: its start decides.
    const std::string_view held(data, avail);
    if (leavesDatabase(held)) {
      ++dropped;
      rest = Rest::skip;
    } else {
      if (base::Error e = writeCleaned(sink, held)) return e;
      rest = Rest::pass;
    }
    // The held part is dealt with. Of a line of 2.5 MiB the first 1 MiB was judged here, and the
    // remaining 1.5 MiB follow rest up to the line feed.
    start = end;
  }
  return sink.flush();
}

// Units are powers of 1024. 1610612736 gives "1,50 GB"; kilobytes are cut off, not rounded, so
// 1536 gives "1 KB" and 500 gives "0 KB".
std::string fmtSize(int64_t n) {
  constexpr int64_t kMiB = int64_t{1} << 20, kGiB = int64_t{1} << 30;
  std::string text;
  if (n >= kGiB) {
    text = fmt::format("{:.2f} GB", static_cast<double>(n) / static_cast<double>(kGiB));
  } else if (n >= kMiB) {
    text = fmt::format("{:.1f} MB", static_cast<double>(n) / static_cast<double>(kMiB));
  } else {
    return std::to_string(n / 1024) + " KB";
  }
  return base::ReplaceAll(text, ".", ",");
}

std::string fmtElapsed(int64_t seconds) {
  return base::FormatDuration(std::chrono::seconds(seconds < 0 ? 0 : seconds));
}

}  // namespace hostagent
