// The run over all sites and the schedule that starts it. Runs are
// single-flight within the process: the scheduler's and the ones a user
// starts share one lock, taken without waiting.
#pragma once

#include <functional>
#include <string>

#include "agent/jobs.h"
#include "base/times.h"

namespace web {
class Server;
}

namespace hostweb {

// Polls job.get every 1.5 s until the job no longer runs; a failed call
// gives a job of status "error" with the call's text.
agent::Job waitJob(const std::string& id);

// Backs up every site one after another and records the run as
// "backup_last"; the activity entry is written as actor. onLocked runs right
// after the lock was taken. False, with nothing stored, when another run
// holds the lock.
bool runAll(web::Server& s, const std::string& kind, const std::string& actor,
            const std::function<void()>& onLocked = {});

// One look at the schedule at the moment now: runs the automatic backup
// when a slot is due and stores now as "backup_auto_at" once it has the
// lock. True when it ran.
bool backupTick(web::Server& s, const base::Time& now);

// A record left "running" by a process that ended during a run would block
// every later run; while this process runs none, such a record is closed.
void clearStaleRun(web::Server& s);

}  // namespace hostweb
