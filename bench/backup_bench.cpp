// Backup archives of a generated site tree (seeded: two thirds text-like
// files that compress, one third noise like images): MB/s of the site's
// bytes for `tar czf`, tar through pigz on every core and the panel's own
// archive, then the restore against `tar xzf` of the same archive. The
// size comes from KOVRA_BENCH_BACKUP_MB (default 600).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent/runner.h"
#include "base/files.h"
#include "base/process.h"
#include "hosting/hostagent/backup/backup_create.h"
#include "hosting/hostagent/backup/backup_paths.h"
#include "hosting/hostagent/backup/backup_restore.h"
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

double timed(const std::function<bool()>& f) {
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

}  // namespace

int main() {
  const char* mbEnv = std::getenv("KOVRA_BENCH_BACKUP_MB");
  const int64_t mb = mbEnv ? std::atoll(mbEnv) : 600;
  bench::TempDir dir;
  const std::string www = dir.path() + "/www", data = dir.path() + "/data";
  ::setenv("PANEL_DRYRUN", "1", 1);
  ::setenv("PANEL_WWW", www.c_str(), 1);
  ::setenv("PANEL_DATA", data.c_str(), 1);
  const std::string site = www + "/bench.example";
  const int64_t bytes = makeTree(site, mb << 20);
  const double size = static_cast<double>(bytes) / 1e6;
  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("Sicherung eines Baums von %.0f MB (%u Kerne):\n", size, cores);
  ::sync();

  const double tarGz = timed([&] { return shell("tar", {"czf", dir.path() + "/tar.tgz", "-C", www, "bench.example"}); });
  std::printf("  tar czf:             %7.1f MB/s\n", size / tarGz);
  double pigz = -1;
  if (!base::LookPath("pigz").empty()) {
    pigz = timed([&] {
      return shell("tar", {"-I", "pigz -1", "-cf", dir.path() + "/pigz.tgz", "-C", www, "bench.example"});
    });
    std::printf("  tar | pigz -1:       %7.1f MB/s\n", size / pigz);
  } else {
    std::printf("  tar | pigz -1:       pigz nicht installiert\n");
  }
  NoLog log;
  hostagent::BackupOptions opts;
  opts.retention = {5, 0, 0, 0};
  std::string file;
  const double panel = timed([&] {
    auto r = hostagent::backupCreate(&log, "bench.example", true, std::nullopt, false, opts);
    if (r.err) std::fprintf(stderr, "Sicherung: %s\n", r.err.text().c_str());
    file = r.value.file;
    return !r.err;
  });
  if (panel < 0) return 1;
  const std::string archive = hostagent::backupDir("bench.example") + "/" + file;
  struct stat st {};
  ::stat(archive.c_str(), &st);
  std::printf("  Panel (tar.gz):      %7.1f MB/s, Archiv %.0f MB", size / panel, static_cast<double>(st.st_size) / 1e6);
  if (pigz > 0) std::printf(", %.2f × pigz (Ziel ≥ 0,80)", pigz / panel);
  std::printf("\n");

  (void)base::MkdirAll(dir.path() + "/untar", 0755);
  const double untar = timed([&] { return shell("tar", {"xzf", archive, "-C", dir.path() + "/untar"}); });
  const double restore = timed([&] {
    base::Error e = hostagent::backupRestore(&log, "bench.example", file, true, false);
    if (e) std::fprintf(stderr, "Wiederherstellung: %s\n", e.text().c_str());
    return !e;
  });
  std::printf("  tar xzf:             %7.1f MB/s\n", size / untar);
  if (restore > 0) std::printf("  Panel-Wiederherst.:  %7.1f MB/s, %.2f × tar xzf\n", size / restore, untar / restore);
  return 0;
}
