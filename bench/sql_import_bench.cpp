// Throughput of the SQL import: a generated dump of 1 GB (extended INSERT
// lines as mariadb-dump writes them) imported by the agent's import job
// (spooled upload, clean filter, temporary account, client) and by the bare
// `mariadb` client reading the same file, on the same fresh server; the
// ratio is the import's share of the client's speed. Starts its own
// mariadbd, so it needs root and runs only when asked by name:
// `scripts/bench sql_import_bench` (under the machine's system lock where
// the system suites share the machine).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/runner.h"
#include "base/files.h"
#include "base/process.h"
#include "hosting/hostagent/db/dbimport.h"
#include "system/support/mariadb.h"

namespace {

int skip(const std::string& why) {
  std::printf("sql_import_bench übersprungen: %s\n", why.c_str());
  return 0;
}

bool asked() {
  const char* only = std::getenv("KOVRA_BENCH_ONLY");
  return only && std::string(" ") .append(only).append(" ").find(" sql_import_bench ") != std::string::npos;
}

// Rows of about 120 bytes in INSERT lines of about 1 MiB, up to size bytes.
int64_t writeDump(const std::string& path, int64_t size) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return -1;
  std::fputs("-- generated\nCREATE DATABASE IF NOT EXISTS `bench`;\nUSE `bench`;\n"
             "DROP TABLE IF EXISTS `t`;\nCREATE TABLE `t` (`id` INT PRIMARY KEY, `name` VARCHAR(64), `note` TEXT,"
             " `n` DOUBLE) ENGINE=InnoDB;\n/*!40000 ALTER TABLE `t` DISABLE KEYS */;\n",
             f);
  int64_t written = 0, id = 0;
  std::string line;
  while (written < size) {
    line = "INSERT INTO `t` VALUES ";
    for (int i = 0; line.size() < (1 << 20); ++i) {
      ++id;
      if (i) line += ',';
      line += "(" + std::to_string(id) + ",'Kunde " + std::to_string(id % 9973) +
              " \\'Grüße\\'','Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor'," +
              std::to_string(id * 0.37) + ")";
    }
    line += ";\n";
    if (std::fwrite(line.data(), 1, line.size(), f) != line.size()) {
      std::fclose(f);
      return -1;
    }
    written += static_cast<int64_t>(line.size());
  }
  std::fputs("/*!40000 ALTER TABLE `t` ENABLE KEYS */;\n", f);
  return std::fclose(f) == 0 ? written : -1;
}

struct Quiet : agent::Writer {
  std::string text;
  void write(std::string_view d) override { text.append(d); }
};

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
  if (!asked()) return skip("nur auf Wunsch: scripts/bench sql_import_bench");
  if (::geteuid() != 0) return skip("braucht root (eigener mariadbd)");
  for (const char* tool : {"mariadbd", "mariadb", "mariadb-install-db"}) {
    if (base::LookPath(tool).empty()) return skip(std::string(tool) + " fehlt");
  }
  const int64_t size = std::getenv("SQL_IMPORT_BENCH_MB") ? std::atoll(std::getenv("SQL_IMPORT_BENCH_MB")) << 20
                                                          : int64_t{1} << 30;
  testenv::TempDir dir;
  systest::MariaDB server;
  if (base::Error e = server.init()) return skip(e.text());
  if (base::Error e = server.start()) return skip(e.text());
  const std::string dump = dir.sub("dump.sql");
  const int64_t bytes = writeDump(dump, size);
  if (bytes < 0) return skip("Dump nicht geschrieben");

  ::setenv("PANEL_DATA", dir.sub("data").c_str(), 1);
  ::unsetenv("PANEL_DRYRUN");
  (void)base::MkdirAll(dir.sub("data/imports"), 0750);
  const std::string id = "0123456789abcdef01234567";

  // The bare client: the whole file on its standard input, as root. The
  // dump makes and switches to `bench` itself, as the bare client is told.
  std::string bareRows, rows, failure;
  auto runBare = [&]() -> double {
    const int in = ::open(dump.c_str(), O_RDONLY | O_CLOEXEC);
    base::ProcessOptions opts;
    opts.stdinFd = in;
    opts.timeout = std::chrono::hours(3);
    opts.mergeStderr = false;
    opts.keepOutput = false;
    const auto started = std::chrono::steady_clock::now();
    const base::ProcessResult bare = base::RunProcess("mariadb", {}, opts);
    const double took = seconds(started);
    ::close(in);
    if (!bare.failure.empty()) failure = "mariadb: " + bare.failure + " " + bare.errors;
    bareRows = systest::RootSQL("SELECT COUNT(*) FROM bench.t;").output;
    (void)systest::RootSQL("DROP DATABASE bench;");
    return took;
  };
  // The import job, out of test mode, on a copy of the file as a spooled
  // upload (a successful import removes it).
  auto runOurs = [&]() -> double {
    const std::string spooled = dir.sub("data/imports/" + id);
    if (systest::RunTool("cp", {dump, spooled}).status != 0) failure = "cp fehlgeschlagen";
    (void)systest::RootSQL("CREATE DATABASE ours_db;");
    hostagent::ImportRequest req;
    req.Name = "ours_db";
    req.Source = "upload";
    req.Tmp = id;
    req.File = "dump.sql";
    req.Clean = true;
    Quiet log;
    std::stop_source stop;
    const auto started = std::chrono::steady_clock::now();
    auto result = hostagent::dbImport(stop.get_token(), log, req);
    const double took = seconds(started);
    if (result.err) failure = "Import: " + result.err.text() + "\n" + log.text;
    rows = systest::RootSQL("SELECT COUNT(*) FROM ours_db.t;").output;
    (void)systest::RootSQL("DROP DATABASE ours_db;");
    return took;
  };
  // Rounds alternate which goes first, so that a machine getting busier or
  // quieter favours neither; the best time of each counts.
  const int rounds = std::getenv("SQL_IMPORT_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("SQL_IMPORT_BENCH_ROUNDS"))) : 2;
  double bareSeconds = 1e18, oursSeconds = 1e18;
  for (int r = 0; r < rounds && failure.empty(); ++r) {
    if (r % 2 == 0) {
      bareSeconds = std::min(bareSeconds, runBare());
      if (failure.empty()) oursSeconds = std::min(oursSeconds, runOurs());
    } else {
      oursSeconds = std::min(oursSeconds, runOurs());
      if (failure.empty()) bareSeconds = std::min(bareSeconds, runBare());
    }
  }
  if (!failure.empty()) return skip(failure);

  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("sql_import: %.0f MB, %s Zeilen (Client %s), beste von %d Runden: mariadb allein %.1f s (%.1f MB/s), Import %.1f s (%.1f MB/s), "
              "Verhältnis %.2f (Ziel >= 0,9)\n",
              mb, rows.c_str(), bareRows.c_str(), rounds, bareSeconds, mb / bareSeconds, oursSeconds, mb / oursSeconds,
              bareSeconds / oursSeconds);
  return 0;
}
