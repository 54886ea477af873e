/*
 * Runs each job on its own detached thread and keeps its state in memory, where the job actions
 * look it up. A start enters the Job and its writer under one id; the body then writes through the
 * writer to a log file and an in-memory tail, and finishJob records the outcome. Where both locks
 * are needed, the tables' mutex is taken before the writer's, and new code must keep that order.
 * The pruning at the end goes by the files alone and does not touch the tables.
 */
#include "agent/jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/log_tail.h"
#include "agent/registry.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/text.h"
#include "paths/paths.h"

namespace agent {
namespace {

// The most of a log job.get returns.
constexpr size_t kLogTail = 60000;

// One job's writer: the log's tail in memory, the log file, progress and detail.
class lockedBuf : public Writer {
 public:
  lockedBuf(int fd, std::stop_source stop) : fd_(fd), log_(kLogTail), stop_(std::move(stop)) {}
  ~lockedBuf() override { closeFile(); }

  // The file is best effort: with no descriptor, or after a write error, the data still reaches
  // the tail that job.get shows.
  void write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) {
      std::string_view left = data;
      while (!left.empty()) {
        ssize_t n = ::write(fd_, left.data(), left.size());
        // An interrupted write is repeated; a short one continues with the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left.remove_prefix(static_cast<size_t>(n));
      }
    }
    log_.append(data);
  }

  void setProgress(int percent, const std::string& detail) {
    std::lock_guard<std::mutex> lock(mu_);
    progress_ = percent;
    detail_ = detail;
  }

  void snapshot(Job& into, bool withLog) {
    std::lock_guard<std::mutex> lock(mu_);
    into.Progress = progress_;
    into.Detail = detail_;
    if (withLog) {
      into.Log = log_.cut() ? "…\n" + log_.text() : log_.text();
      // A tail cut in the middle of a character must not turn into bad JSON.
      into.Log = base::ToValidUTF8(into.Log);
    }
  }

  // Setting fd_ to -1 makes a second call harmless, as when the destructor follows finishJob, and
  // sends later writes to memory only.
  void closeFile() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Needs no lock: a stop_source may be used from several threads, and its copies share one state
  // with the token the body holds.
  void cancel() { stop_.request_stop(); }

  size_t heldLogBytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_.heldBytes();
  }

 private:
  std::mutex mu_;
  int fd_;
  LogTail log_;
  // Stays -1 until the body first reports progress.
  int progress_ = -1;
  std::string detail_;
  std::stop_source stop_;
};

// mu guards all members. jobs and writers are filled and erased together, so a job found in one
// has its writer in the other; the actions rely on this when they use writers[id] unchecked.
struct Tables {
  std::mutex mu;
  std::map<std::string, Job> jobs;
  std::map<std::string, std::shared_ptr<lockedBuf>> writers;
  int64_t counter = 0;
};

Tables& tables() {
  static Tables t;
  return t;
}

std::string jobsDir() { return paths::Join(paths::Log(), "jobs"); }

void finishJob(const std::string& id, const std::shared_ptr<lockedBuf>& writer, base::Result<base::json::Raw> result) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.jobs.find(id);
  if (it == t.jobs.end()) return;
  Job& job = it->second;
  job.Ended = base::Time::Now();
  if (result.err) {
    job.Status = "failed";
    job.Error = result.err.text();
    writer->write("\nFEHLER: " + result.err.text() + "\n");
  } else {
    job.Status = "done";
    job.Result = result.value.empty() ? base::json::Raw("null") : result.value;
    writer->write("\nFertig.\n");
  }
  writer->closeFile();
}

}  // namespace

std::string StartJobCtx(const std::string& type, const std::string& title, bool cancelable, JobBodyCtx body) {
  std::stop_source stop;
  Tables& t = tables();
  std::string id;
  std::shared_ptr<lockedBuf> writer;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    ++t.counter;
    const base::Time now = base::Time::Now();
    // The counter separates jobs started in the same second, as in "1700000000-3" and
    // "1700000000-4"; the time separates them from ids of an earlier agent run, since the counter
    // starts again at zero.
    id = std::to_string(now.Unix()) + "-" + std::to_string(t.counter);
    Job job;
    job.ID = id;
    job.Type = type;
    job.Title = title;
    job.Status = "running";
    job.Started = now;
    job.Cancel = cancelable;
    std::string logPath = paths::Join(jobsDir(), id + ".log");
    // If this fails, fd is -1 and the job runs all the same, with its log in memory only.
    int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    writer = std::make_shared<lockedBuf>(fd, stop);
    t.jobs[id] = job;
    t.writers[id] = writer;
    // Finished jobs are kept six hours, pruned only when a new one starts.
    const base::Time cutoff = now.Add(-std::chrono::hours(6));
    for (auto it = t.jobs.begin(); it != t.jobs.end();) {
      // Running jobs are exempt by status, as their end time is not set yet.
      if (it->second.Status != "running" && it->second.Ended.Before(cutoff)) {
        t.writers.erase(it->first);
        it = t.jobs.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The thread holds its own reference to the writer, so the writer lives until the thread is
  // done, whatever happens to the table entry.
  std::thread([id, writer, stop, body = std::move(body)]() mutable {
    base::Result<base::json::Raw> result;
    // An exception leaving a thread would end the whole agent, so here it becomes the job's error.
    try {
      // The body and what it captured go before the heap is trimmed below.
      JobBodyCtx run = std::move(body);
      result = run(stop.get_token(), *writer);
    } catch (const std::exception& e) {
      result = base::Error(std::string("interner Fehler: ") + e.what());
    } catch (...) {
      result = base::Error("interner Fehler: unbekannte Ausnahme");
    }
    // Anything the body left behind that still watches the token learns that the job is over.
    stop.request_stop();
    try {
      finishJob(id, writer, std::move(result));
    } catch (const std::exception& e) {
      base::Logf("Job {}: interner Fehler: {}", id, e.what());
    }
    result = {};
    // A heavy job (statistics, backup, restore, import) leaves many freed
    // megabytes in the allocator; hand them back so the idle agent stays small.
    base::ReleaseFreedMemory();
  }).detach();
  return id;
}

std::string StartJob(const std::string& type, const std::string& title, JobBody body) {
  // The token is dropped, which fits the false: job.cancel refuses such a job.
  return StartJobCtx(type, title, false,
                     [body = std::move(body)](std::stop_token, Writer& w) { return body(w); });
}

size_t JobLogBytesHeld(const std::string& id) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.writers.find(id);
  return it == t.writers.end() ? 0 : it->second->heldLogBytes();
}

// Does nothing for a null pointer or for a writer that is not a job's own.
void SetProgress(Writer* w, int percent, const std::string& detail) {
  if (auto* jw = dynamic_cast<lockedBuf*>(w)) jw->setProgress(percent, detail);
}

base::Result<base::json::Raw> JobReply(const std::string& id) {
  return base::json::ToRaw(base::json::Object().set("job", id));
}

namespace {

struct IDRequest {
  std::string ID;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("ID", &IDRequest::ID)}; }
};

// Only asks the body to stop. The job stays "running" until the body returns, and its result then
// decides between "done" and "failed".
base::Result<base::json::Raw> jobCancel(const base::json::Raw& params) {
  IDRequest req;
  if (base::Error e = Decode(params, req)) return e;
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.jobs.find(req.ID);
  if (it == t.jobs.end() || it->second.Status != "running") return base::Error("Job läuft nicht");
  if (!it->second.Cancel) return base::Error("dieser Job kann nicht abgebrochen werden");
  t.writers[req.ID]->cancel();
  return NoResult();
}

base::Result<base::json::Raw> jobList(const base::json::Raw&) {
  std::vector<Job> out;
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mu);
    for (const auto& [id, job] : t.jobs) {
      Job copy = job;
      // Results and logs are left out of the list; job.get delivers them.
      copy.Result = base::json::Raw();
      t.writers[id]->snapshot(copy, false);
      if (copy.Status != "running") copy.Cancel = false;
      out.push_back(std::move(copy));
    }
  }
  // Compared as a number, because as text "10" would come before "9".
  auto counterOf = [](const std::string& id) {
    size_t dash = id.find('-');
    return dash == std::string::npos ? 0LL : std::atoll(id.c_str() + dash + 1);
  };
  // Newest first, so the cut to 60 below drops the oldest.
  std::stable_sort(out.begin(), out.end(), [&](const Job& a, const Job& b) {
    if (!a.Started.Equal(b.Started)) return b.Started.Before(a.Started);
    return counterOf(a.ID) > counterOf(b.ID);
  });
  if (out.size() > 60) out.resize(60);
  return Reply(out);
}

base::Result<base::json::Raw> jobGet(const base::json::Raw& params) {
  IDRequest req;
  if (base::Error e = Decode(params, req)) return e;
  Job copy;
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.jobs.find(req.ID);
    if (it == t.jobs.end()) return base::Error("Job nicht gefunden (Agent neu gestartet?)");
    // Copied under the lock and encoded after it, so that a long log does not hold up other jobs.
    copy = it->second;
    t.writers[req.ID]->snapshot(copy, true);
  }
  if (copy.Status != "running") copy.Cancel = false;
  return Reply(copy);
}

}  // namespace

void registerJobActions() {
  Register("job.cancel", jobCancel);
  Register("job.list", jobList);
  Register("job.get", jobGet);
}

namespace {

// update.log is rewritten in place, never replaced: during an update the
// service manager holds it open for appending, and its further lines would
// go into a replaced file that nobody reads any more.
void pruneUpdateLog(const std::string& path) {
  // The gap between the limits keeps the rewrite rare: a file over 5 MiB shrinks to its last 1 MiB
  // and must grow by more than 4 MiB before the next cut.
  constexpr off_t kMax = 5 * 1024 * 1024;
  constexpr size_t kKeep = 1024 * 1024;
  // O_NONBLOCK keeps the open from waiting on a pipe of this name; the check for a regular file
  // then turns it away.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= kMax) {
    ::close(fd);
    return;
  }
  std::string tail(kKeep, '\0');
  size_t got = 0;
  while (got < kKeep) {
    // Reads up to the size seen by fstat: for 6 MiB the first read starts at 5 MiB, and after 256
    // KiB the next starts at 5.25 MiB.
    ssize_t n = ::pread(fd, tail.data() + got, kKeep - got, st.st_size - static_cast<off_t>(kKeep - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A failed read or a file that has meanwhile become shorter stays as it is.
  if (got < kKeep) {
    ::close(fd);
    return;
  }
  size_t put = 0;
  while (put < kKeep) {
    ssize_t n = ::pwrite(fd, tail.data() + put, kKeep - put, static_cast<off_t>(put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  // Shortened only once the whole tail stands at the front; after a failed write the file keeps
  // its length.
  if (put == kKeep) {
    (void)::ftruncate(fd, static_cast<off_t>(kKeep));
    (void)::fchmod(fd, 0640);
  }
  ::close(fd);
}

}  // namespace

void pruneJobLogsOnce() {
  const std::string dir = jobsDir();
  const time_t cutoff = ::time(nullptr) - 30 * 24 * 3600;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      std::string path = paths::Join(dir, name);
      // lstat judges a link by its own age, not its target's. A subfolder survives, as unlink does
      // not remove directories.
      if (::lstat(path.c_str(), &st) == 0 && st.st_mtime < cutoff) (void)::unlink(path.c_str());
    }
    ::closedir(d);
  }
  pruneUpdateLog(paths::Join(paths::Log(), "update.log"));
}

// Never returns, so it needs a thread of its own. The first pass runs at once, and an exception
// costs only that day's pass.
void pruneJobLogs() {
  while (true) {
    try {
      pruneJobLogsOnce();
    } catch (const std::exception& e) {
      base::Logf("Aufräumen der Job-Logs: interner Fehler: {}", e.what());
    }
    std::this_thread::sleep_for(std::chrono::hours(24));
  }
}

}  // namespace agent
