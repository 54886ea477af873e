// How the logs are read: every file (and every large plain file in pieces)
// is a task, the tasks are shared by a few reader threads with counters of
// their own, and the counters are merged at the end. All computations of the
// agent together run no more readers at a time than there are processors.
#include "hosting/hostagent/logstats/compute_stats.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "hosting/hostagent/logstats/access_logs.h"
#include "hosting/hostagent/logstats/stats_acc.h"

namespace hostagent {
namespace {

constexpr size_t kMaxLine = 1 << 20;
// Small enough that what a read brings stays in the processor's cache
// while its lines are counted; a longer line makes room for itself.
constexpr size_t kReadSize = 256 << 10;
constexpr int64_t kToEnd = std::numeric_limits<int64_t>::max();

unsigned processors() { return std::max(1u, std::thread::hardware_concurrency()); }

std::counting_semaphore<1024>& readerSlots() {
  static std::counting_semaphore<1024> slots(static_cast<std::ptrdiff_t>(std::min(processors(), 1024u)));
  return slots;
}

struct slotHold {
  slotHold() { readerSlots().acquire(); }
  ~slotHold() { readerSlots().release(); }
};

bool endsWithGz(const std::string& name) { return name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0; }

// One piece of reading: the lines of a file that start in [from, to).
struct readTask {
  size_t file;
  int64_t from;
  int64_t to;
  bool piece;  // part of a file read in several pieces
};

enum class scanEnd { whole, cut, timedOut };

// Counts the lines that start before limit, from the reader's position
// (origin) on; with skipFirst the bytes up to the first line feed belong
// to the piece before. A line longer than 1 MiB or a read error ends the
// file there; where is its start.
scanEnd scanLog(logReader& in, statsAcc& acc, std::vector<char>& buf, int64_t origin, bool skipFirst, int64_t limit,
                const statsOptions& opt, int64_t& where) {
  size_t have = 0;
  int64_t base = origin;  // stream offset of buf[0]
  bool skipping = skipFirst;
  while (true) {
    if (opt.deadline && std::chrono::steady_clock::now() > *opt.deadline) return scanEnd::timedOut;
    if (buf.size() - have < kReadSize / 2) buf.resize(have + kReadSize);
    auto got = in.read(buf.data() + have, buf.size() - have);
    if (got.err) {
      where = base;
      return scanEnd::cut;
    }
    const size_t n = got.value;
    const bool eof = n == 0;
    have += n;
    size_t pos = 0;
    if (skipping) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data(), '\n', have));
      if (!nl) {
        if (eof) return scanEnd::whole;
        base += static_cast<int64_t>(have);
        have = 0;
        continue;
      }
      pos = static_cast<size_t>(nl - buf.data()) + 1;
      skipping = false;
    }
    while (pos < have) {
      if (base + static_cast<int64_t>(pos) >= limit) return scanEnd::whole;
      const char* start = buf.data() + pos;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', have - pos));
      if (!nl) break;
      const size_t len = static_cast<size_t>(nl - start);
      if (len > kMaxLine) {
        where = base + static_cast<int64_t>(pos);
        return scanEnd::cut;
      }
      acc.addLine(std::string_view(start, len));
      pos += len + 1;
    }
    const size_t rest = have - pos;
    if (rest > kMaxLine) {
      where = base + static_cast<int64_t>(pos);
      return scanEnd::cut;
    }
    if (eof) {
      if (rest > 0 && base + static_cast<int64_t>(pos) < limit) acc.addLine(std::string_view(buf.data() + pos, rest));
      return scanEnd::whole;
    }
    std::memmove(buf.data(), buf.data() + pos, rest);
    base += static_cast<int64_t>(pos);
    have = rest;
  }
}

std::vector<readTask> planTasks(const siteLogs& logs, const std::vector<size_t>& chosen, unsigned threads,
                                int64_t pieceBytes, const std::vector<bool>& whole) {
  std::vector<readTask> tasks;
  for (size_t i : chosen) {
    const logFile& f = logs.files[i];
    const int64_t pieces = std::min<int64_t>(threads, f.size / std::max<int64_t>(1, pieceBytes));
    if (endsWithGz(f.name) || whole[i] || pieces < 2) {
      tasks.push_back(readTask{i, 0, kToEnd, false});
      continue;
    }
    for (int64_t k = 0; k < pieces; ++k) {
      const int64_t from = f.size * k / pieces;
      const int64_t to = k + 1 == pieces ? kToEnd : f.size * (k + 1) / pieces;
      tasks.push_back(readTask{i, from, to, true});
    }
  }
  // The largest first, so that no reader is left with a big file at the end.
  std::stable_sort(tasks.begin(), tasks.end(), [&](const readTask& a, const readTask& b) {
    const auto weight = [&](const readTask& t) {
      const logFile& f = logs.files[t.file];
      const int64_t bytes = t.piece ? (t.to == kToEnd ? f.size : t.to) - t.from : f.size;
      return endsWithGz(f.name) ? bytes * 8 : bytes;  // compressed text is about eight times larger
    };
    return weight(a) > weight(b);
  });
  return tasks;
}

struct runOutcome {
  bool timedOut = false;
  std::vector<size_t> cutPieces;  // files read in pieces that ended early
};

runOutcome runTasks(const siteLogs& logs, const std::vector<readTask>& tasks, unsigned threads, statsAcc& total,
                    const statsPeriod& period, const std::string& domain, tableMemory& memory,
                    const statsOptions& opt) {
  runOutcome out;
  std::mutex mu;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  const auto work = [&](statsAcc& acc) {
    std::vector<char> buf(kReadSize);
    while (!stop) {
      const size_t i = next++;
      if (i >= tasks.size()) return;
      const readTask& t = tasks[i];
      const logFile& f = logs.files[t.file];
      slotHold slot;
      const int64_t origin = t.from > 0 ? t.from - 1 : 0;
      auto in = openLog(logs.dir, f.name, origin);
      if (in.err) continue;  // gone or swapped since it was listed
      int64_t where = 0;
      const scanEnd end = scanLog(*in.value, acc, buf, origin, t.from > 0, t.to, opt, where);
      if (end == scanEnd::timedOut) {
        std::lock_guard<std::mutex> lock(mu);
        out.timedOut = true;
        stop = true;
      } else if (end == scanEnd::cut && t.piece) {
        std::lock_guard<std::mutex> lock(mu);
        out.cutPieces.push_back(t.file);
      }
    }
  };
  const size_t readers = std::min<size_t>(threads, tasks.size());
  if (readers <= 1) {
    work(total);
    return out;
  }
  std::vector<statsAcc> accs;
  accs.reserve(readers - 1);
  for (size_t k = 0; k + 1 < readers; ++k) accs.emplace_back(period, domain, memory);
  std::vector<std::thread> pool;
  for (size_t k = 0; k + 1 < readers; ++k) pool.emplace_back([&, k] { work(accs[k]); });
  work(total);
  for (auto& th : pool) th.join();
  for (auto& acc : accs) total.merge(std::move(acc));
  return out;
}

}  // namespace

base::Result<DomainStats> computeStats(const std::string& domain, int days, const statsOptions& opt) {
  const int64_t now = opt.now ? opt.now : static_cast<int64_t>(::time(nullptr));
  const statsPeriod period = statsPeriod::ending(now, days);
  const siteLogs logs = accessLogs(domain);
  const unsigned threads = opt.threads ? opt.threads : processors();

  std::vector<size_t> chosen;
  for (size_t i = 0; i < logs.files.size(); ++i) {
    // A rotated log last written before the period holds no line of it.
    if (logs.files[i].mtimeNs >= period.start * 1000000000) chosen.push_back(i);
  }
  std::vector<bool> whole(logs.files.size(), false);
  tableMemory memory;
  statsAcc acc(period, domain, memory);
  for (int pass = 0; pass < 2; ++pass) {
    acc = statsAcc(period, domain, memory);
    const runOutcome run = runTasks(logs, planTasks(logs, chosen, threads, opt.pieceBytes, whole), threads, acc,
                                    period, domain, memory, opt);
    if (run.timedOut) return base::Error("Zeitüberschreitung beim Auswerten der Logs von " + domain);
    if (run.cutPieces.empty()) break;
    // A file ends at its first overlong line or read error; the pieces read
    // after it in parallel must not count, so such a file is read again
    // from its start, in one go.
    for (size_t f : run.cutPieces) whole[f] = true;
  }
  DomainStats stats = acc.result();
  stats.LogFiles = static_cast<int64_t>(logs.files.size());
  stats.Generated = base::Time::Now();
  return stats;
}

}  // namespace hostagent
