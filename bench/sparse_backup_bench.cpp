// Files with more data regions than an archive member holds, as disk images
// and databases with holes have them: the archive stores their smallest
// holes as zeros. On a memory file system (so that only the zeros' own cost
// shows; KOVRA_BENCH_SPARSE_DIR names another folder, such as one on ext4)
// each file is archived as the backup does it, beside the same data
// without holes; printed are the time, the archive's size and what the rule
// for such files decides. KOVRA_BENCH_SPARSE_ROUNDS (default 3) sets the
// rounds, KOVRA_BENCH_SPARSE_CASES ("<regions>:<KiB>:<MiB apart> …") other
// spreads. The rule should keep a file whose zeros cost about what its data
// costs and leave out those spread so thinly that they would cost far more.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/runner.h"
#include "base/text.h"
#include "hosting/hostagent/backup/parallel_gzip.h"
#include "hosting/hostagent/backup/sparse_files.h"
#include "hosting/hostagent/backup/tar_writer.h"
#include "support_measure.h"
#include "support_tempdir.h"

namespace {

struct Spread {
  int64_t regions;
  int64_t length;   // bytes of data in each region
  int64_t spacing;  // from one region's start to the next
};

// Half of the regions text-like, half noise, as in a disk image.
std::string regionData(int64_t i, int64_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  uint64_t s = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i + 1);
  for (size_t k = 0; k < out.size(); ++k) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    out[k] = i % 2 ? static_cast<char>(s) : "Kunde Bestellung 0123456789 <div>\n"[s % 33];
  }
  return out;
}

bool makeFile(const std::string& path, const Spread& c) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (int64_t i = 0; i < c.regions && ok; ++i) {
    const std::string data = regionData(i % 64, c.length);
    ok = ::pwrite(fd, data.data(), data.size(), i * c.spacing) == static_cast<ssize_t>(data.size());
  }
  return ::close(fd) == 0 && ok;
}

struct Archived {
  double seconds = -1;
  int64_t size = 0;
  hostagent::FileRegions found;
};

// One file through the backup's region search, tar writer and compressor,
// kept whatever the rule says.
Archived archiveFile(const std::string& path, const std::string& out) {
  Archived r;
  const auto start = std::chrono::steady_clock::now();
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  struct stat st;
  if (in < 0 || fd < 0 || ::fstat(in, &st) != 0) return r;
  bool ok = true;
  {
    hostagent::ParallelGzip gz(fd, 1);
    hostagent::tarWriter tar(gz, nullptr);
    hostagent::FileInfo info = hostagent::infoOf(st);
    if (st.st_blocks * 512 < st.st_size) {
      r.found = hostagent::dataRegions(in, st.st_size);
      info.regions = r.found.regions;
    } else {
      r.found.data = st.st_size;
    }
    ok = !tar.open() && !tar.addFile("files/public/image.img", info, in) && !tar.close() && !gz.close();
  }
  ::close(in);
  ok = ::fstat(fd, &st) == 0 && ok;
  ::close(fd);
  if (!ok) return r;
  r.size = st.st_size;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

}  // namespace

int main() {
  const char* roundsEnv = std::getenv("KOVRA_BENCH_SPARSE_ROUNDS");
  const int rounds = roundsEnv ? std::max(1, std::atoi(roundsEnv)) : 3;
  const char* under = std::getenv("KOVRA_BENCH_SPARSE_DIR");
  bench::TempDir dir(under ? under : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  if (dir.path().empty()) return 1;
  const std::string file = dir.path() + "/image.img", out = dir.path() + "/out.tar.gz";
  constexpr int64_t KiB = 1024, MiB = KiB << 10;
  std::vector<Spread> spreads = {
      {70000, 4 * KiB, MiB},      {70000, 4 * KiB, 4 * MiB},  {70000, 4 * KiB, 16 * MiB},
      {70000, 4 * KiB, 64 * MiB}, {100000, 4 * KiB, MiB},     {70000, 16 * KiB, MiB},
  };
  if (const char* only = std::getenv("KOVRA_BENCH_SPARSE_CASES")) {
    // "<regions>:<KiB>:<MiB apart> …", for a look at other spreads
    spreads.clear();
    for (const std::string& c : base::Fields(only)) {
      long long n = 0, k = 0, m = 0;
      if (std::sscanf(c.c_str(), "%lld:%lld:%lld", &n, &k, &m) == 3) spreads.push_back({n, k * KiB, m * MiB});
    }
  }
  std::printf("Dateien mit mehr als %zu Datenbereichen in %s, Mediane aus %d Runden:\n", hostagent::kMaxRegions,
              dir.path().c_str(), rounds);
  for (const Spread& c : spreads) {
    // The same bytes without holes first: what the data costs by itself.
    std::vector<double> dense, sparse;
    Archived plain, spread;
    for (int r = 0; r < rounds; ++r) {
      if (!makeFile(file, {c.regions, c.length, c.length})) return 1;
      plain = archiveFile(file, out);
      if (!makeFile(file, c)) return 1;
      spread = archiveFile(file, out);
      if (plain.seconds < 0 || spread.seconds < 0) return 1;
      dense.push_back(plain.seconds);
      sparse.push_back(spread.seconds);
    }
    const double d = bench::Median(dense), s = bench::Median(sparse);
    const int64_t length = (c.regions - 1) * c.spacing + c.length;
    const bool kept = spread.found.joined <= hostagent::mostJoined(spread.found.data);
    std::printf("  %6lld × %2lld KiB, %3lld MiB Abstand (%7.1f GB): Daten %6.0f MB, Nullen %8.2f GB (%6.1f × Daten); "
                "%6.2f s, Archiv %6.0f MB; ohne Löcher %5.2f s, %6.0f MB: %5.2f × Zeit – %s\n",
                static_cast<long long>(c.regions), static_cast<long long>(c.length / KiB),
                static_cast<long long>(c.spacing / MiB), static_cast<double>(length) / 1e9,
                static_cast<double>(spread.found.data) / 1e6, static_cast<double>(spread.found.joined) / 1e9,
                static_cast<double>(spread.found.joined) / static_cast<double>(spread.found.data), s,
                static_cast<double>(spread.size) / 1e6, d, static_cast<double>(plain.size) / 1e6, s / d,
                kept ? "gesichert" : "ausgelassen");
    std::fflush(stdout);
  }
  std::printf("  Last %s\n", bench::LoadAverage().c_str());
  return 0;
}
