// The agent's statistics actions: stats.domain for one site and period,
// stats.summary for the overview of all sites, logs.tail for the log viewer.
// None of them changes anything.
#include "hosting/hostagent/logstats/stats_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/heap.h"
#include "base/nofollow.h"
#include "agent/registry.h"
#include "hosting/hostagent/cron/cron_actions.h"
#include "hosting/hostagent/logstats/access_logs.h"
#include "hosting/hostagent/logstats/stats_cache.h"
#include "hosting/hostagent/sites/domain_spec.h"

namespace hostagent {
namespace {

namespace json = base::json;

// The agent's socket gives a request ten minutes; the overview stops
// starting computations well before, so its answer still arrives.
constexpr auto kSummaryBudget = std::chrono::minutes(8);

struct DomainRequest {
  std::string Domain;
  int64_t Days = 0;
  bool Fresh = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("domain", &DomainRequest::Domain), json::field("days", &DomainRequest::Days),
                      json::field("fresh", &DomainRequest::Fresh)};
  }
};

struct DomainReply {
  DomainStats Stats;
  Usage Disk;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("stats", &DomainReply::Stats), json::field("usage", &DomainReply::Disk)};
  }
};

struct SummaryRequest {
  std::vector<std::string> Domains;
  static constexpr auto jsonFields() { return std::tuple{json::field("domains", &SummaryRequest::Domains)}; }
};

struct TailRequest {
  std::string Domain, Log;
  int64_t Lines = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("domain", &TailRequest::Domain), json::field("log", &TailRequest::Log),
                      json::field("lines", &TailRequest::Lines)};
  }
};

struct TailReply {
  std::string Log, File;
  std::optional<int64_t> Size;
  std::optional<base::Time> Modified;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("log", &TailReply::Log), json::field("file", &TailReply::File),
                      json::omitEmpty("size", &TailReply::Size), json::omitEmpty("modified", &TailReply::Modified)};
  }
};

// Compared before the cast, so a number beyond the range of int cannot shrink into 1 or 7. A
// request without days has 0 and gets 30, as does 90.
int periodDays(int64_t days) { return days == 1 || days == 7 ? static_cast<int>(days) : 30; }

base::Result<json::Raw> statsDomain(const json::Raw& params) {
  DomainRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (!ValidDomain(req.Domain)) return base::Error("ungültiger Domainname");
  base::Result<json::Raw> reply;
  {
    // The block ends the life of stats before ReleaseFreedMemory runs, so its memory is already
    // freed by then; only the finished reply outlives it.
    auto stats = domainStats(req.Domain, periodDays(req.Days));
    if (stats.err) return stats.err;
    reply = agent::Reply(DomainReply{std::move(stats.value), domainUsage(req.Domain, req.Fresh)});
  }
  // A large log's computation leaves tens of megabytes freed in its readers' arenas.
  base::ReleaseFreedMemory();
  return reply;
}

// Days runs from the oldest day to the newest, so the last one is today. Visitors is the sum of
// the daily counts, and Errors takes the 5xx answers alone, without 404s.
Summary summaryOf(const std::string& domain, const DomainStats& s) {
  Summary row;
  row.Domain = domain;
  row.Today = s.Days.empty() ? 0 : s.Days.back().Pageviews;
  row.Pageviews = s.Total.Pageviews;
  row.Visitors = s.Total.Visitors;
  row.Bytes = s.Total.Bytes;
  row.Requests = s.Total.Requests;
  row.Errors = s.Total.S5;
  row.Disk = domainUsage(domain, false).Total;
  return row;
}

// Names that fail ValidDomain are dropped without an error. Each worker draws the next index from
// the atomic counter and writes just that row, so rows needs no lock but must have its full size
// before the threads start. The rows keep the order of the request, whichever site finishes first.
base::Result<json::Raw> statsSummary(const json::Raw& params) {
  SummaryRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  std::vector<std::string> names;
  for (auto& n : req.Domains)
    if (ValidDomain(n)) names.push_back(std::move(n));

  // Sites are computed side by side; their readers share the processors
  // with every other computation of the agent.
  const auto deadline = std::chrono::steady_clock::now() + kSummaryBudget;
  std::vector<std::optional<Summary>> rows(names.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next++; i < names.size(); i = next++) {
      auto stats = domainStats(names[i], 30, deadline);
      if (!stats.err) {
        rows[i] = summaryOf(names[i], stats.value);
      } else if (auto old = storedStats(names[i], 30)) {
        // Every error of domainStats leads to the stored figures, not just a passed deadline. A
        // site with none keeps an empty row and is absent from the reply.
        rows[i] = summaryOf(names[i], *old);  // out of time: the last known figures
      }
    }
  };
  // hardware_concurrency may return 0 when the number is unknown, hence the 1. The calling thread
  // is a worker too: 3 sites on 8 processors give 3 workers, of which 2 are new threads. With no
  // names, work() returns at once and the list is empty.
  const size_t workers = std::min<size_t>(names.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (size_t k = 1; k < workers; ++k) pool.emplace_back(work);
  work();
  // work refers to next, rows and names on this stack, so the threads must end before rows is read
  // and before the function returns.
  for (auto& t : pool) t.join();

  std::vector<Summary> list;
  for (auto& r : rows)
    if (r) list.push_back(std::move(*r));
  base::ReleaseFreedMemory();
  return agent::Reply(list);
}

// A request picks a key, and the file name comes from this table, so text from the request does
// not become a file name.
const std::map<std::string, std::string>& logFiles() {
  static const std::map<std::string, std::string> files = {
      {"access", "access.log"}, {"error", "error.log"}, {"php", "php-error.log"}};
  return files;
}

// The steps narrow down from folder to name to opened file. A folder or file that cannot be opened
// is no error: the reply then carries the File path alone, without Size and Modified. Something
// other than a regular file is answered with a notice in Log.
base::Result<json::Raw> logsTail(const json::Raw& params) {
  TailRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  const auto file = logFiles().find(req.Log);
  if (!ValidDomain(req.Domain) || file == logFiles().end()) return base::Error("ungültige Anfrage");
  // A number out of range is not clamped: 5000 gives 200 lines, not 1000.
  const size_t lines = req.Lines >= 1 && req.Lines <= 1000 ? static_cast<size_t>(req.Lines) : 200;

  const std::string folder = siteLogsFolder(req.Domain);
  TailReply reply;
  reply.File = folder + "/" + file->second;
  auto dir = base::nofollow::OpenTrusted(folder);
  if (dir.err) return agent::Reply(reply);
  struct stat st;
  if (::fstatat(dir.value.fd(), file->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return agent::Reply(reply);
  const std::string notRegular =
      "Keine reguläre Datei (z. B. Verknüpfung) – wird aus Sicherheitsgründen nicht angezeigt.";
  if (!S_ISREG(st.st_mode)) {
    reply.Log = notRegular;
    return agent::Reply(reply);
  }
  // Opened relative to the folder's descriptor, so a folder renamed or replaced meanwhile does not
  // lead elsewhere. O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the
  // call from waiting for a writer if the name has become a FIFO.
  const int fd =
      ::openat(dir.value.fd(), file->second.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // ELOOP is let through so that a link gets the notice below; other failures, such as a file
  // deleted since fstatat, get the plain reply.
  if (fd < 0 && errno != ELOOP) return agent::Reply(reply);
  // Judged on the opened file too: the name may have been swapped meanwhile.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    reply.Log = notRegular;
    return agent::Reply(reply);
  }
  reply.Log = tailOf(fd, lines);
  // The size was taken by fstat before the tail was read, so Log may already show lines written
  // after it.
  reply.Size = static_cast<int64_t>(st.st_size);
  reply.Modified = base::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  ::close(fd);
  return agent::Reply(reply);
}

}  // namespace

// The handlers have internal linkage, so this registration is how requests reach them; the names
// are what callers send and must stay in step with them.
void registerStatsActions() {
  agent::Register("stats.domain", statsDomain);
  agent::Register("stats.summary", statsSummary);
  agent::Register("logs.tail", logsTail);
}

}  // namespace hostagent
