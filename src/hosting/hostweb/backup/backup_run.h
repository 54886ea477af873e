// The run over all sites and the schedule that starts it. Runs are
// single-flight within the process: the scheduler's and the ones a user
// starts share one lock, taken without waiting.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agent/jobs.h"
#include "base/error.h"
#include "base/times.h"
#include "hosting/hostweb/backup/backup_config.h"

namespace web {
class Server;
}

namespace hostweb {

// Sleeps for the time given; false when the process is stopping and the
// sleep was cut short.
using Pause = std::function<bool(std::chrono::milliseconds)>;
// A plain sleep that is never cut short.
bool sleepFor(std::chrono::milliseconds d);

// Polls job.get every 1.5 s (in test mode PANEL_TEST_JOB_POLL milliseconds)
// until the job no longer runs; a failed call gives a job of status "error"
// with the call's text, a pause cut short one of status "running".
agent::Job waitJob(const std::string& id, const Pause& pause = sleepFor);

// Backs up every site one after another and records the run as
// "backup_last"; the activity entry is written as actor. onLocked runs right
// after the lock was taken; its error stops the run before it starts. False,
// with nothing stored, when another run holds the lock or onLocked failed.
// When the process stops meanwhile the run ends after the site in progress
// has been handed to the agent, recorded as ended. A record the store does
// not take is kept in memory and written later (saveUnsavedRun, or the next
// run's first save).
bool runAll(web::Server& s, const std::string& kind, const std::string& actor,
            const std::function<base::Error()>& onLocked = {}, const Pause& pause = sleepFor);

// Writes a run record the store did not take before; kept for the next try
// when it fails again.
void saveUnsavedRun(web::Server& s);

// The last run as the panel knows it: the unsaved record when there is
// one, else the stored one; running only while a run of this process holds
// the lock.
BackupRun lastRun(web::Server& s);

// One look at the schedule at the moment now: runs the automatic backup
// when a slot is due and stores now as "backup_auto_at" once it has the
// lock. True when it ran.
bool backupTick(web::Server& s, const base::Time& now, const Pause& pause = sleepFor);

// A record left "running" by a process that ended during a run would block
// every later run; while this process runs none, such a record is closed.
void clearStaleRun(web::Server& s);

}  // namespace hostweb
