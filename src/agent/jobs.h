// Long operations of the agent run as jobs: the starting action replies at
// once with the id, the body runs in a thread of its own, everything it
// writes goes to an in-memory log and jobs/<id>.log.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "agent/runner.h"
#include "base/error.h"
#include "base/json.h"
#include "base/times.h"

namespace agent {

struct Job {
  std::string ID;
  std::string Type;
  std::string Title;
  std::string Status;  // "running", "done", "failed"
  base::Time Started;
  base::Time Ended;
  std::string Error;
  base::json::Raw Result;
  std::string Log;
  int64_t Progress = -1;
  std::string Detail;
  bool Cancel = false;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("id", &Job::ID),           json::field("type", &Job::Type),
                      json::field("title", &Job::Title),     json::field("status", &Job::Status),
                      json::field("started", &Job::Started), json::field("ended", &Job::Ended),
                      json::omitEmpty("error", &Job::Error), json::omitEmpty("result", &Job::Result),
                      json::omitEmpty("log", &Job::Log),     json::field("progress", &Job::Progress),
                      json::omitEmpty("detail", &Job::Detail), json::omitEmpty("cancelable", &Job::Cancel)};
  }
};

using JobBodyCtx = std::function<base::Result<base::json::Raw>(std::stop_token, Writer&)>;
using JobBody = std::function<base::Result<base::json::Raw>(Writer&)>;

// Returns the new job's id at once. The token is stopped by job.cancel (only
// when cancelable) and after the body has returned.
std::string StartJobCtx(const std::string& type, const std::string& title, bool cancelable, JobBodyCtx body);
std::string StartJob(const std::string& type, const std::string& title, JobBody body);

// Bytes of the job's log held in memory (0 for an unknown job).
size_t JobLogBytesHeld(const std::string& id);

// Sets the progress and detail of the job that owns w; other writers are ignored.
void SetProgress(Writer* w, int percent, const std::string& detail);

// The reply of an action that started a job: {"job": id}.
base::Result<base::json::Raw> JobReply(const std::string& id);

// The daily pruning of job logs and update.log; runs forever.
void pruneJobLogs();
// One pass of it.
void pruneJobLogsOnce();

// Registers job.cancel, job.list and job.get.
void registerJobActions();

}  // namespace agent
