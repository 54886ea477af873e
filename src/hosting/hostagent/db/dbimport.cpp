/*
 * Streams an SQL dump into one database through the MariaDB client without holding the whole file
 * in memory. A source is opened and, depending on its file name, unpacked; filterSQL then copies
 * it on a thread of its own into a pipe that is the client's standard input. The client logs in as
 * a temporary user whose credentials sit in a temporary options file. Scope guards remove user,
 * file and source on success, error and cancellation alike, in reverse order of their declaration.
 * Another thread turns the count of bytes read into progress.
 */
#include "hosting/hostagent/db/dbimport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/db/import_archive.h"
#include "hosting/hostagent/db/import_source.h"
#include "hosting/hostagent/db/phpmyadmin.h"
#include "hosting/hostagent/db/sql.h"
#include "hosting/hostagent/files/spools.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

namespace json = base::json;
using Clock = std::chrono::steady_clock;

struct BytesResult {
  int64_t Bytes = 0;
  static constexpr auto jsonFields() { return std::tuple{json::field("bytes", &BytesResult::Bytes)}; }
};

// Runs a step when the scope ends, whatever the outcome.
class AtExit {
 public:
  explicit AtExit(std::function<void()> f) : f_(std::move(f)) {}
  ~AtExit() {
    if (f_) f_();
  }
  // A copy would run the step a second time.
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  std::function<void()> f_;
};

// Sets the job's percentage and detail twice a second until destroyed.
class ProgressTask {
 public:
  // The thread keeps references to log and counted, so both must outlive this object. Destroying
  // the jthread requests the stop and joins, after which neither is touched again.
  ProgressTask(agent::Writer& log, const std::atomic<int64_t>& counted, int64_t size, Clock::time_point start)
      : thread_([&log, &counted, size, start](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock<std::mutex> lock(mu);
          for (;;) {
            // Nobody notifies this condition and its predicate is constantly false, so the wait
            // ends after 500 ms or at once on a stop request. A plain sleep would delay the end of
            // the job.
            cv.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; });
            if (stop.stop_requested()) return;
            const int64_t r = counted.load(std::memory_order_relaxed);
            const double t = std::chrono::duration<double>(Clock::now() - start).count();
            agent::SetProgress(&log, importPercent(r, size), importDetail(r, size, t));
          }
        }) {}

 private:
  std::jthread thread_;
};

// The client's credentials for the length of the job, readable by root only.
base::Result<std::string> writeOptionsFile(const std::string& user, const std::string& password) {
  // The 4 passed to mkstemps is the length of ".cnf"; the six X before it are replaced in place,
  // so path then holds the real name.
  std::string path = paths::Join(paths::TempDir(), "import-XXXXXX.cnf");
  const int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  // The password goes into a file because command-line arguments show up in the process list. Both
  // values are written without quoting, so they must not contain a line break or a # sign; the
  // caller passes generated ones.
  const std::string content = "[client]\nuser=" + user + "\npassword=" + password + "\n";
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t at = 0;
  while (ok && at < content.size()) {
    // A write may take only part of the content, so the loop continues from at; an interrupted
    // call is simply repeated.
    const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else at += static_cast<size_t>(n);
  }
  const int err = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return base::ErrnoError("write", path, err);
  }
  return path;
}

constexpr const char* kCancelled = "Import abgebrochen – die Datenbank kann jetzt unvollständig sein";

}  // namespace

int importPercent(int64_t read, int64_t size) {
  if (size < 1) return 0;
  const double p = static_cast<double>(read) * 100.0 / static_cast<double>(size);
  // The cap matters when more is read than size promised: 1500 of 1000 bytes gives 150, shown as
  // 99. Only the finished import sets 100.
  return p >= 99.9 ? 99 : static_cast<int>(p);
}

std::string importDetail(int64_t read, int64_t size, double seconds) {
  std::string detail = fmtSize(read) + " von " + fmtSize(size);
  if (seconds > 3 && read > 0 && read < size) {
    // The estimate assumes a steady rate: 1 GB of 4 GB in 60 seconds leaves 3 GB, so 180 seconds.
    // The condition above keeps the division away from a rate of zero and drops the estimate once
    // everything is read.
    const double rate = static_cast<double>(read) / seconds;
    detail += " · noch ca. " + fmtElapsed(static_cast<int64_t>(static_cast<double>(size - read) / rate));
  }
  return detail;
}

// One pass from left to right consumes escapes in pairs. The stored text \t, a backslash and a
// letter, arrives as \\t: the first two characters become one backslash and the t stays a letter.
// Replacing one escape after another over the whole string could turn it into a tab.
std::string unescapeBatch(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case '0': out.push_back('\0'); break;
      case '\\': out.push_back('\\'); break;
      // An unknown escape keeps its backslash, as does a lone one at the end of the value.
      default:
        out.push_back('\\');
        out.push_back(next);
    }
  }
  return out;
}

// The database name is placed between backticks unchanged, so callers must have validated it.
// Names of tables come from the server and may contain anything.
base::Error dropAllTables(const std::string& name) {
  auto listed = runSQL("SELECT table_name, table_type FROM information_schema.tables WHERE table_schema=" +
                       sqlString(name) + ";");
  if (listed.err) return listed.err;
  std::vector<std::string> views, tables;
  for (const auto& line : base::Split(listed.value, "\n")) {
    // A tab inside a name arrives escaped, so the first real tab ends the name.
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    // Unescaping comes first, then backticks are doubled: a table a`b becomes `a``b`. The type is
    // searched from the tab onward, so a table called VIEW_LOG is not taken for a view.
    const std::string object =
        "`" + name + "`.`" + base::ReplaceAll(unescapeBatch(line.substr(0, tab)), "`", "``") + "`";
    (line.find("VIEW", tab) != std::string::npos ? views : tables).push_back(object);
  }
  // The setting belongs to the session, so it has to travel in the same script as the DROP
  // statements. Without it a table that others refer to could not be dropped.
  std::string sql = "SET FOREIGN_KEY_CHECKS=0;\n";
  if (!views.empty()) sql += "DROP VIEW IF EXISTS " + base::Join(views, ", ") + ";\n";
  if (!tables.empty()) sql += "DROP TABLE IF EXISTS " + base::Join(tables, ", ") + ";\n";
  return runSQL(sql).err;
}

base::Result<json::Raw> dbImport(std::stop_token stop, agent::Writer& log, const ImportRequest& req) {
  auto opened = openSource(stop, {req.Source, req.Tmp, req.File, req.Domain, req.Path});
  if (opened.err) return opened.err;
  ImportSource& src = opened.value;
  // Declared before the readers, so it runs after they are destroyed and the source is not
  // released under them.
  AtExit release(src.release);
  if (src.size > kImportLimit) return base::Error("Datei ist größer als 5 GB");
  log.write("Datei: " + src.name + " (" + fmtSize(src.size) + ")\n");

  const std::string lower = base::ToLower(src.name);
  std::atomic<int64_t> counted{0};
  int64_t size = src.size;
  ZipEntry zip;
  std::unique_ptr<Reader> counter, unpacked;
  Reader* reader = nullptr;
  if (lower.ends_with(".zip")) {
    // A ZIP keeps its directory at the end of the file, which needs a descriptor that can seek
    // rather than a forward stream.
    if (src.uploadFd < 0) {
      return base::Error("ZIP-Dateien bitte direkt hochladen oder vorher im Dateimanager entpacken");
    }
    auto entry = zipSQLEntry(src.uploadFd);
    if (entry.err) return entry.err;
    zip = std::move(entry.value);
    log.write("Entpacke " + zip.name + " aus dem ZIP (" + fmtSize(zip.size) + ")\n");
    size = zip.size;
    counter = std::make_unique<CountReader>(*zip.content, counted);
    reader = counter.get();
  } else if (lower.ends_with(".gz")) {
    // The counter sits below the decompressor and counts compressed bytes, to match size, which is
    // the compressed file size here. For a ZIP both refer to the entry instead.
    counter = std::make_unique<CountReader>(*src.reader, counted);
    auto gz = gzipReader(*counter);
    if (gz.err) return gz.err;
    unpacked = std::move(gz.value);
    reader = unpacked.get();
  } else if (lower.ends_with(".sql")) {
    counter = std::make_unique<CountReader>(*src.reader, counted);
    reader = counter.get();
  } else {
    return base::Error("nur .sql, .sql.gz und .zip können importiert werden");
  }

  const Clock::time_point start = Clock::now();
  ProgressTask progress(log, counted, size, start);
  int64_t dropped = 0;
  auto done = [&] {
    agent::SetProgress(&log, 100, fmtSize(size) + " importiert");
    return agent::Reply(BytesResult{counted.load()});
  };

  if (paths::DryRun()) {
    // The dry run still reads and filters the whole source, so archive errors and the number of
    // dropped statements show up without a server.
    SlowReader slow(*reader, stop);
    NullSink nothing;
    if (base::Error e = filterSQL(nothing, slow, req.Clean, dropped)) return e;
    auto reply = done();
    log.write("[test] Import simuliert, " + std::to_string(dropped) + " Anweisungen entfernt\n");
    return reply;
  }

  auto suffix = randomAlnum(8);
  auto password = randomAlnum(28);
  if (suffix.err || password.err) {
    return base::Error("Import vorbereiten fehlgeschlagen: " + (suffix.err ? suffix.err : password.err).text());
  }
  const std::string user = "imp_" + base::ToLower(suffix.value);
  // A connection takes over the global packet limit when it logs in, so the limit is raised before
  // the client starts. 1073741824 bytes equal the 1G given to the client below.
  if (auto made = runSQL("SET GLOBAL max_allowed_packet=1073741824;\nCREATE USER " + localUser(user) +
                         " IDENTIFIED BY " + sqlString(password.value) + ";\nGRANT ALL PRIVILEGES ON `" +
                         grantName(req.Name) + "`.* TO " + localUser(user) + ";\n");
      made.err) {
    return base::Error("Import vorbereiten fehlgeschlagen: " + made.err.text());
  }
  AtExit dropUser([&user] { (void)runSQL("DROP USER IF EXISTS " + localUser(user) + ";\n"); });

  if (req.Drop) {
    log.write("Lösche vorhandene Tabellen …\n");
    if (base::Error e = dropAllTables(req.Name)) return e;
  }
  auto options = writeOptionsFile(user, password.value);
  if (options.err) return options.err;
  AtExit removeOptions([&options] { ::unlink(options.value.c_str()); });
  log.write("Importiere …\n");

  int in[2];
  // Close-on-exec keeps the client from inheriting the write end. If it held a copy, it would
  // never see the end of its input and would wait forever.
  if (::pipe2(in, O_CLOEXEC) != 0) return base::ErrnoError("pipe", "mariadb", errno);
  (void)::fcntl(in[1], F_SETPIPE_SZ, static_cast<int>(kImportBuffer));
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::promise<std::pair<base::Error, bool>> copiedPromise;
  std::future<std::pair<base::Error, bool>> copied = copiedPromise.get_future();
  // The copy needs its own thread because RunProcess blocks until the client ends, while the pipe
  // holds only a limited amount. No return may come before the join: destroying a running
  // std::thread terminates the process.
  std::thread copy([&, writeEnd = in[1]] {
    FdSink sink(writeEnd);
    base::Error e = filterSQL(sink, *reader, req.Clean, dropped);
    ::close(writeEnd);
    copiedPromise.set_value({e, sink.readerGone()});
  });

  base::ProcessOptions opts;
  opts.stdinFd = in[0];
  opts.stdoutFd = devNull;
  opts.mergeStderr = false;
  opts.maxErrors = 64 * 1024;
  opts.stop = stop;
  opts.timeout = std::chrono::hours(48);
  opts.extraEnv = sandboxedClientEnv();
  // The client accepts --defaults-extra-file only as its first argument.
  const base::ProcessResult ran =
      base::RunProcess(sqlClient(),
                       {"--defaults-extra-file=" + options.value, kClientSandbox, "--max-allowed-packet=1G",
                        "--default-character-set=utf8mb4", "--database=" + req.Name},
                       opts);
  // A copy still writing now meets a closed pipe instead of waiting forever.
  ::close(in[0]);
  if (devNull >= 0) ::close(devNull);
  copy.join();
  // After the join dropped can be read without a lock, since the copying thread has ended.
  const auto [copyErr, clientGone] = copied.get();

  // Cancelling also makes the client fail, so this comes first; otherwise the user would see a
  // client error for their own cancellation.
  if (stop.stop_requested()) return base::Error(kCancelled);
  if (!ran.started) return base::Error(ran.failure);
  if (!ran.failure.empty()) {
    if (std::string refused = sandboxRefusal(ran.errors); !refused.empty()) return base::Error(refused);
    const std::string why = lastLine(ran.errors);
    return base::Error("MariaDB meldet: " + (why.empty() ? ran.failure : why));
  }
  // When the client leaves early, the copy fails merely because nobody reads the pipe any more;
  // that is not an error of the source file.
  if (copyErr && !clientGone) return base::Error("Datei konnte nicht gelesen werden: " + copyErr.text());

  auto reply = done();
  // Adding 500 ms rounds to the nearest second: 12600 becomes 13100 and gives 13, while 12400
  // gives 12.
  const int64_t took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() + 500;
  std::string line = "Fertig: " + fmtSize(size) + " in " + fmtElapsed(took / 1000) + " importiert";
  if (dropped > 0) line += " (" + std::to_string(dropped) + " CREATE DATABASE/USE-Anweisungen übersprungen)";
  log.write(line + "\n");
  if (req.Source == "upload") removeUpload(req.Tmp);
  return reply;
}

void registerImportAction() {
  agent::Register("db.import", [](const json::Raw& params) -> base::Result<json::Raw> {
    ImportRequest req;
    if (base::Error e = agent::Decode(params, req)) return e;
    // Checked before the job starts, so a bad name is refused in the direct reply. dbImport relies
    // on it, because the name goes into SQL text and client arguments.
    if (!validDBName(req.Name)) return base::Error("ungültiger Datenbankname");
    if (req.Source == "upload" && !validToken(req.Tmp)) return base::Error("ungültiger Upload");
    const std::string id = agent::StartJobCtx("db.import", "SQL-Import in " + req.Name, true,
                                              [req](std::stop_token stop, agent::Writer& log) {
                                                return dbImport(std::move(stop), log, req);
                                              });
    return agent::JobReply(id);
  });
}

}  // namespace hostagent
