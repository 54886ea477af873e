// Backup archives of generated site trees (seeded): MB/s of the site's
// bytes for `tar czf`, tar through gzip -1 and through pigz on every core
// (at its fastest and at its default level) and the panel's own archive,
// then the restore against `tar xzf` of the same archive. The archive is
// gzip at level 1, so tar with gzip -1 (one core) and with pigz -1 (every
// core) are its fair anchors. One tree of mixed files (two thirds text-like
// files that compress, one third noise like images; its size from
// KOVRA_BENCH_BACKUP_MB, default 600), one of four large files of the same
// mix (KOVRA_BENCH_BACKUP_LARGE_MB together, default 2048), trees of many
// small files as a CMS with its uploads and caches has them (their numbers
// from KOVRA_BENCH_BACKUP_TINY, default "10000 100000", one tree each);
// KOVRA_BENCH_BACKUP_TREES ("mixed", "large", "tiny", default all three)
// chooses, KOVRA_BENCH_BACKUP_ROUNDS (default 3) sets the rounds. The small
// trees come after the others, as a backup on a server comes after other
// jobs of the same agent. Goals: the small trees at least as fast as tar
// with gzip -1, the large files at least as fast as tar with pigz -1, the
// restore faster than tar xzf.
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent/runner.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/backup/backup_create.h"
#include "hosting/hostagent/backup/backup_paths.h"
#include "hosting/hostagent/backup/backup_restore.h"
#include "support_measure.h"
#include "support_tempdir.h"

namespace {

struct Rand {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
};

struct NoLog : agent::Writer {
  void write(std::string_view) override {}
};

const char* const kWords[] = {"function", "return", "$this->", "array(", "echo", "<div class=\"", "</div>", "if (",
                              "foreach", "public", "static", "null", "true", "false", "'value'", "=>", "\n", "  ",
                              "Kunde", "Bestellung", "width:", "px;", "color:", "#ffffff", "{", "}", ";", "0", "1"};

int64_t makeTree(const std::string& root, int64_t bytes) {
  Rand r{0x5eedba5eULL};
  int64_t total = 0;
  int n = 0;
  while (total < bytes) {
    const std::string dir = root + "/public/d" + std::to_string(n / 200) + "/s" + std::to_string(n / 20 % 10);
    (void)base::MkdirAll(dir, 0755);
    std::string content;
    const bool noise = n % 3 == 2;
    const size_t size = 2000 + r.next() % (noise ? 400000 : 60000);
    content.reserve(size + 64);
    if (noise) {
      while (content.size() < size) {
        const uint64_t v = r.next();
        content.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
    } else {
      while (content.size() < size) content += kWords[r.next() % (sizeof kWords / sizeof *kWords)];
    }
    const std::string path = dir + "/f" + std::to_string(n) + (noise ? ".jpg" : ".php");
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    total += static_cast<int64_t>(content.size());
    ++n;
  }
  return total;
}

// Four files of text-like stretches and noise in turn (two to one), as
// disk images, videos and database files of a site mix them.
int64_t makeLargeTree(const std::string& root, int64_t bytes) {
  Rand r{0x1a26eba5eULL};
  const std::string dir = root + "/public/media";
  (void)base::MkdirAll(dir, 0755);
  std::string text, noise;
  while (text.size() < (1 << 20)) text += kWords[r.next() % (sizeof kWords / sizeof *kWords)];
  text.resize(1 << 20);
  while (noise.size() < (1 << 20)) {
    const uint64_t v = r.next();
    noise.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  int64_t total = 0;
  for (int n = 0; n < 4; ++n) {
    FILE* f = std::fopen((dir + "/large" + std::to_string(n) + ".bin").c_str(), "wb");
    for (int64_t done = 0; done < bytes / 4;) {
      // Stretches of 64 KiB to 1 MiB, each from its own place in the
      // pattern, so that no stretch repeats the one before.
      const size_t len = std::min<size_t>((64 << 10) + r.next() % (960 << 10), static_cast<size_t>(bytes / 4 - done));
      const std::string& from = r.next() % 3 == 2 ? noise : text;
      const size_t at = r.next() % (from.size() - len + 1);
      std::fwrite(from.data() + at, 1, len, f);
      done += static_cast<int64_t>(len);
    }
    std::fclose(f);
    total += bytes / 4;
  }
  return total;
}

// Many small files, as in a CMS with its cache and vendor folders: 40 bytes
// to 8 KB, about 4 KB on average.
int64_t makeTinyTree(const std::string& root, int files) {
  Rand r{0x7171ba5eULL};
  int64_t total = 0;
  for (int n = 0; n < files; ++n) {
    const std::string dir = root + "/public/v" + std::to_string(n / 500) + "/c" + std::to_string(n / 50 % 10);
    if (n % 50 == 0) (void)base::MkdirAll(dir, 0755);
    std::string content;
    const size_t size = 40 + r.next() % 8000;
    while (content.size() < size) content += kWords[r.next() % (sizeof kWords / sizeof *kWords)];
    const std::string path = dir + "/t" + std::to_string(n) + ".php";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    total += static_cast<int64_t>(content.size());
  }
  return total;
}

double timed(const std::function<bool()>& f) {
  ::sync();  // what an earlier run left to write back is not this run's cost
  const auto start = std::chrono::steady_clock::now();
  if (!f()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool shell(const std::string& program, const std::vector<std::string>& args) {
  base::ProcessOptions o;
  o.timeout = std::chrono::hours(1);
  const auto r = base::RunProcess(program, args, o);
  if (!r.failure.empty()) std::fprintf(stderr, "%s: %s %s\n", program.c_str(), r.failure.c_str(), r.output.c_str());
  return r.failure.empty();
}

int rounds() {
  const char* env = std::getenv("KOVRA_BENCH_BACKUP_ROUNDS");
  return env ? std::max(1, std::atoi(env)) : 3;
}

// Runs every measurement once per round, each round starting with the next
// one, so that a machine getting busier or quieter favours none; the times
// of each, in seconds, or empty when one failed.
std::vector<std::vector<double>> alternate(const std::vector<std::function<double()>>& runs, int n,
                                           const std::function<void()>& between = {}) {
  std::vector<std::vector<double>> times(runs.size());
  for (int r = 0; r < n; ++r) {
    for (size_t k = 0; k < runs.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(r)) % runs.size();
      const double t = runs[i]();
      if (t < 0) return {};
      times[i].push_back(t);
    }
    if (between) between();
  }
  return times;
}

std::string spread(const std::vector<double>& slower, const std::vector<double>& faster) {
  std::vector<double> ratios;
  for (size_t i = 0; i < slower.size() && i < faster.size(); ++i) ratios.push_back(slower[i] / faster[i]);
  std::sort(ratios.begin(), ratios.end());
  return ratios.empty() ? "" : fmt::format("{:.2f}–{:.2f}", ratios.front(), ratios.back());
}

// Archive and restore of the tree of one site below www, each beside its
// anchors, medians of several rounds.
bool measureSite(const std::string& what, const bench::TempDir& dir, const std::string& www, const std::string& name,
                 int64_t bytes) {
  const double size = static_cast<double>(bytes) / 1e6;
  const unsigned cores = std::thread::hardware_concurrency();
  const int n = rounds();
  std::printf("Sicherung %s, %.0f MB (%u Kerne), Mediane aus %d Runden:\n", what.c_str(), size, cores, n);
  const bool havePigz = !base::LookPath("pigz").empty();

  NoLog log;
  hostagent::BackupOptions opts;
  opts.retention = {n + 1, 0, 0, 0};
  std::string file;
  std::vector<std::function<double()>> archives = {
      [&] { return timed([&] { return shell("tar", {"czf", dir.path() + "/tar.tgz", "-C", www, name}); }); },
      [&] {
        return timed([&] { return shell("tar", {"-I", "gzip -1", "-cf", dir.path() + "/gzip1.tgz", "-C", www, name}); });
      },
      [&] {
        return timed([&] {
          // On a thread of its own, as the agent runs each job.
          bool ok = false;
          std::thread job([&] {
            auto r = hostagent::backupCreate(&log, name, true, std::nullopt, false, opts);
            if (r.err) std::fprintf(stderr, "Sicherung: %s\n", r.err.text().c_str());
            file = r.value.file;
            ok = !r.err;
          });
          job.join();
          return ok;
        });
      }};
  if (havePigz) {
    archives.push_back([&] {
      return timed([&] { return shell("tar", {"-I", "pigz -1", "-cf", dir.path() + "/pigz.tgz", "-C", www, name}); });
    });
    archives.push_back([&] {
      return timed([&] { return shell("tar", {"-I", "pigz", "-cf", dir.path() + "/pigz6.tgz", "-C", www, name}); });
    });
  }
  const auto archived = alternate(archives, n);
  if (archived.empty()) return false;
  const double tarGz = bench::Median(archived[0]), gzip1 = bench::Median(archived[1]),
               panel = bench::Median(archived[2]);
  const auto sizeOf = [&](const std::string& file) {
    struct stat st {};
    ::stat((dir.path() + "/" + file).c_str(), &st);
    return static_cast<double>(st.st_size) / 1e6;
  };
  std::printf("  tar czf:             %7.1f MB/s (%.2f s), Archiv %.1f MB\n", size / tarGz, tarGz, sizeOf("tar.tgz"));
  std::printf("  tar | gzip -1:       %7.1f MB/s (%.2f s), Archiv %.1f MB\n", size / gzip1, gzip1, sizeOf("gzip1.tgz"));
  if (havePigz) {
    std::printf("  tar | pigz -1:       %7.1f MB/s (%.2f s), Archiv %.1f MB\n", size / bench::Median(archived[3]),
                bench::Median(archived[3]), sizeOf("pigz.tgz"));
    std::printf("  tar | pigz:          %7.1f MB/s (%.2f s)\n", size / bench::Median(archived[4]),
                bench::Median(archived[4]));
  } else {
    std::printf("  tar | pigz:          pigz nicht installiert\n");
  }
  const std::string archive = hostagent::backupDir(name) + "/" + file;
  struct stat st {};
  ::stat(archive.c_str(), &st);
  std::printf("  Panel (tar.gz):      %7.1f MB/s (%.2f s), Archiv %.1f MB, %.2f × tar czf, %.2f × gzip -1 (Runden %s)",
              size / panel, panel, static_cast<double>(st.st_size) / 1e6, tarGz / panel, gzip1 / panel,
              spread(archived[1], archived[2]).c_str());
  if (havePigz) {
    std::printf(", %.2f × pigz -1 (Runden %s), %.2f × pigz", bench::Median(archived[3]) / panel,
                spread(archived[3], archived[2]).c_str(), bench::Median(archived[4]) / panel);
  }
  std::printf(", Last %s\n", bench::LoadAverage().c_str());
  std::fflush(stdout);

  // Like with like: tar unpacks the same archive into an empty folder of
  // the same file system; the restore swaps the tree in and keeps the
  // previous one, which goes (untimed) after each round with tar's copy.
  const std::string untarDir = dir.path() + "/untar-" + name;
  const std::string site = www + "/" + name;
  const auto restored = alternate(
      {[&] {
         (void)base::MkdirAll(untarDir, 0755);
         return timed([&] { return shell("tar", {"xzf", archive, "-C", untarDir}); });
       },
       [&] {
         return timed([&] {
           base::Error e = hostagent::backupRestore(&log, name, file, true, false);
           if (e) std::fprintf(stderr, "Wiederherstellung: %s\n", e.text().c_str());
           return !e;
         });
       }},
      n, [&] {
        base::RemoveAll(untarDir);
        if (DIR* d = ::opendir(site.c_str())) {
          while (struct dirent* e = ::readdir(d)) {
            const std::string entry = e->d_name;
            if (entry.rfind("vor-wiederherstellung-", 0) == 0) base::RemoveAll(site + "/" + entry);
          }
          ::closedir(d);
        }
      });
  if (restored.empty()) return false;
  const double untar = bench::Median(restored[0]), restore = bench::Median(restored[1]);
  std::printf("  tar xzf:             %7.1f MB/s (%.2f s)\n", size / untar, untar);
  std::printf("  Panel-Wiederherst.:  %7.1f MB/s (%.2f s), %.2f × tar xzf (Runden %s), Last %s\n",
              size / restore, restore, untar / restore, spread(restored[0], restored[1]).c_str(),
              bench::LoadAverage().c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  const char* mbEnv = std::getenv("KOVRA_BENCH_BACKUP_MB");
  const int64_t mb = mbEnv ? std::atoll(mbEnv) : 600;
  const char* tinyEnv = std::getenv("KOVRA_BENCH_BACKUP_TINY");
  std::vector<int> tiny;
  for (const std::string& n : base::Fields(tinyEnv ? tinyEnv : "10000 100000")) tiny.push_back(std::atoi(n.c_str()));
  bench::TempDir dir;
  const std::string www = dir.path() + "/www", data = dir.path() + "/data";
  ::setenv("PANEL_DRYRUN", "1", 1);
  ::setenv("PANEL_WWW", www.c_str(), 1);
  ::setenv("PANEL_DATA", data.c_str(), 1);
  const char* treesEnv = std::getenv("KOVRA_BENCH_BACKUP_TREES");
  const std::string trees = treesEnv ? treesEnv : "mixed large tiny";
  if (trees.find("mixed") != std::string::npos) {
    const int64_t mixed = makeTree(www + "/bench.example", mb << 20);
    if (!measureSite("gemischter Dateien", dir, www, "bench.example", mixed)) return 1;
    base::RemoveAll(www + "/bench.example");
  }
  if (trees.find("large") != std::string::npos) {
    const char* largeEnv = std::getenv("KOVRA_BENCH_BACKUP_LARGE_MB");
    const int64_t largeMb = largeEnv ? std::atoll(largeEnv) : 2048;
    const int64_t large = makeLargeTree(www + "/large.example", largeMb << 20);
    if (!measureSite("von vier großen Dateien", dir, www, "large.example", large)) return 1;
    base::RemoveAll(www + "/large.example");
  }
  if (trees.find("tiny") != std::string::npos) {
    for (int files : tiny) {
      const std::string name = "tiny" + std::to_string(files) + ".example";
      const int64_t small = makeTinyTree(www + "/" + name, files);
      if (!measureSite("von " + std::to_string(files) + " kleinen Dateien", dir, www, name, small)) return 1;
      base::RemoveAll(www + "/" + name);
    }
  }
  return 0;
}
