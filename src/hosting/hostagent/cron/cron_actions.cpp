/*
 * Decodes the JSON parameters of each cron request, checks them and answers with an error or a
 * reply. Applying a list goes straight to applyCron, which makes its own checks, while running and
 * log reading share jobRequest because both build paths from a domain and an id. A run is handed
 * to an agent job, and the output it shows is read back from the log file that the wrapper script
 * writes. Registration also hooks the repair of existing scripts into the agent's start.
 */
#include "hosting/hostagent/cron/cron_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "agent/runner.h"
#include "agent/start_tasks.h"
#include "base/times.h"
#include "hosting/hostagent/cron/cron_files.h"
#include "hosting/hostagent/cron/cron_mend.h"
#include "hosting/hostagent/patterns.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// Bounds the memory one call takes, since the wrapper scripts only ever append to a log.
constexpr off_t kTailBytes = 256 * 1024;

struct ApplyRequest {
  std::string Domain, PHP;
  std::vector<CronJob> Jobs;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("domain", &ApplyRequest::Domain), json::field("php", &ApplyRequest::PHP),
                      json::field("jobs", &ApplyRequest::Jobs)};
  }
};

struct JobRequest {
  std::string Domain, ID;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("domain", &JobRequest::Domain), json::field("id", &JobRequest::ID)};
  }
};

// Both values become parts of file paths, so they are checked here before either handler builds
// one.
base::Result<JobRequest> jobRequest(const base::json::Raw& params) {
  JobRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (!ValidDomain(req.Domain) || !matches(patterns().cronID, req.ID)) return base::Error("ungültige Angaben");
  return req;
}

base::Result<base::json::Raw> cronApply(const base::json::Raw& params) {
  ApplyRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (base::Error e = applyCron(req.Domain, req.PHP, std::move(req.Jobs))) return e;
  return agent::NoResult();
}

base::Result<base::json::Raw> cronRun(const base::json::Raw& params) {
  auto req = jobRequest(params);
  if (req.err) return req.err;
  const std::string domain = req.value.Domain, id = req.value.ID;
  const std::string script = cronScript(domain, id);
  struct stat st;
  // Checked before the job starts, so a missing script is an error of the request itself. Test
  // mode goes on without one.
  if (!paths::DryRun() && ::stat(script.c_str(), &st) != 0) {
    return base::Error("Cronjob nicht gefunden – bitte einmal speichern");
  }
  // The captures are copies, so the job's body does not depend on this call's locals.
  const std::string job = agent::StartJob("cron.run", "Cronjob ausführen", [domain, id, script](agent::Writer& log) {
    // Without logs/ the wrapper sends its output to /dev/null and there would be nothing to show
    // below.
    if (base::Error e = ensureLogDir(domain)) return base::Result<base::json::Raw>(e);
    auto ran = agent::Run(&log, {}, "runuser", {"-u", SysUser(domain), "--", "/bin/sh", script});
    // Written before the error is looked at, so a failed run still shows what the script logged.
    log.write("\n--- Ausgabe (cron-" + id + ".log) ---\n" + tail(cronLog(domain, id), 40) + "\n");
    if (ran.err) return base::Result<base::json::Raw>(ran.err);
    return agent::NoResult();
  });
  return agent::JobReply(job);
}

base::Result<base::json::Raw> cronLogAction(const base::json::Raw& params) {
  auto req = jobRequest(params);
  if (req.err) return req.err;
  const std::string path = cronLog(req.value.Domain, req.value.ID);
  base::json::Object reply;
  reply.set("log", tail(path, 200));
  struct stat st;
  // A missing log and an empty one both give an empty text; only the missing "modified" tells them
  // apart.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    reply.set("modified", base::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)));
  }
  return agent::Reply(reply);
}

}  // namespace

std::string tail(const std::string& path, size_t n) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Non-blocking: a pipe swapped in after the check must not hang the agent.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out = tailOf(fd, n);
  ::close(fd);
  return out;
}

std::string tailOf(int fd, size_t n) {
  struct stat st;
  std::string data;
  // Asked of the descriptor, so this also covers a file exchanged between tail's lstat and its
  // open.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A file of 300 KiB is read from offset 45056, so the first line may lack its beginning.
    off_t start = st.st_size > kTailBytes ? st.st_size - kTailBytes : 0;
    data.resize(static_cast<size_t>(std::min<off_t>(st.st_size, kTailBytes)));
    size_t got = 0;
    // pread may return less than asked, and the file may shrink meanwhile; only the bytes that
    // arrived are kept.
    while (got < data.size()) {
      const ssize_t r = ::pread(fd, data.data() + got, data.size() - got, start + static_cast<off_t>(got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    data.resize(got);
  }
  // The views point into data, which must stay unchanged until out is built.
  std::deque<std::string_view> lines;
  size_t at = 0;
  // With n = 2, "a\nb\nc\n" gives "b\nc": a final newline adds no empty line.
  while (at < data.size()) {
    size_t end = data.find('\n', at);
    std::string_view line(data.data() + at, (end == std::string::npos ? data.size() : end) - at);
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lines.size() > n) lines.pop_front();
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

void registerCronActions() {
  agent::Register("cron.apply", cronApply);
  agent::Register("cron.run", cronRun);
  agent::Register("cron.log", cronLogAction);
  agent::AtStart("Cronjob-Skripte", mendCronScripts);
}

}  // namespace hostagent
