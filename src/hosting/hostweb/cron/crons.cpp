/*
 * Sends a site's stored cron jobs to the agent as one complete list per call, after converting the
 * store's records into the agent's form. A CronHold spans reading and sending, so work on one site
 * runs in turn while other sites go on. refreshCrons walks the sites after a change of build level
 * and stores the new level last, which makes that setting the mark of a complete pass.
 */
#include "hosting/hostweb/cron/crons.h"

#include <map>
#include <thread>

#include "agent/call.h"
#include "base/identity.h"
#include "base/log.h"
#include "hosting/hostagent/cron/cron_job.h"

namespace hostweb {
namespace {

struct CronApply {
  std::string Domain, PHP;
  std::vector<hostagent::CronJob> Jobs;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("domain", &CronApply::Domain), json::field("php", &CronApply::PHP),
                      json::field("jobs", &CronApply::Jobs)};
  }
};

std::vector<store::Cron> storedJobs(web::Server& s, const std::string& domain) {
  std::vector<store::Cron> jobs;
  s.st().View([&](const store::Data& d) {
    for (const auto& c : d.Crons)
      if (c.Domain == domain) jobs.push_back(c);
  });
  return jobs;
}

// reapplyCrons with its error: none for a site without jobs.
base::Error resend(web::Server& s, const store::Domain& site) {
  // Taken before the read, so the list sent is not overtaken by others who take the hold. A thread
  // that already has this site's CronHold must not come here: std::mutex is not recursive.
  CronHold hold(site.Name);
  const std::vector<store::Cron> jobs = storedJobs(s, site.Name);
  if (jobs.empty()) return {};
  return applyCrons(jobs, site);
}

std::shared_ptr<std::mutex> cronLock(const std::string& domain) {
  static std::mutex tableMu;
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  std::lock_guard<std::mutex> lock(tableMu);
  // The table keeps weak pointers only: a mutex lives as long as some CronHold uses it, and the
  // next caller after that gets a new one.
  auto& slot = table[domain];
  auto mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    slot = mu;
  }
  // Expired entries are swept only once the table has more than 4096 names. The entry just used
  // stays, because mu still owns its mutex.
  if (table.size() > 4096) {
    for (auto it = table.begin(); it != table.end();) it = it->second.expired() ? table.erase(it) : std::next(it);
  }
  return mu;
}

}  // namespace

// mu_ is declared before lock_, so on destruction the lock is released before the mutex can go.
CronHold::CronHold(const std::string& domain) : mu_(cronLock(domain)), lock_(*mu_) {}

base::Error applyCrons(const std::vector<store::Cron>& jobs, const store::Domain& site) {
  CronApply req;
  req.Domain = site.Name;
  req.PHP = site.PHP;
  for (const auto& j : jobs) req.Jobs.push_back({j.ID, j.Schedule, j.Type, j.Command, j.Enabled, ""});
  return agent::Call("cron.apply", req);
}

void reapplyCrons(web::Server& s, const store::Domain& site) { (void)resend(s, site); }

void refreshCrons(web::Server& s, std::chrono::milliseconds wait) {
  const std::string level = base::BuildLevel;
  bool current = false;
  s.st().View([&](const store::Data& d) {
    auto it = d.Settings.find("crons_level");
    current = it != d.Settings.end() && it->second == level;
  });
  if (current) return;
  std::this_thread::sleep_for(wait);
  std::vector<store::Domain> sites;
  // Unstored, the commands are normalised again at the next start; the
  // files are rewritten from the stored ones meanwhile.
  if (base::Error e = s.st().Update([&](store::Data& d) {
        for (auto& c : d.Crons) c.Command = hostagent::NormalizeCronCommand(c.Domain, c.Type, c.Command);
        sites = d.Domains;
        return base::Error();
      })) {
    base::Logf("Cronjob-Befehle nicht gespeichert: {}", e.text());
  }
  int failed = 0;
  for (const auto& site : sites) {
    // One site's failure is counted and the loop goes on, so the others still get their files.
    if (base::Error e = resend(s, site)) {
      ++failed;
      base::Logf("Cronjobs von {} nicht neu geschrieben: {}", site.Name, e.text());
    }
  }
  if (failed > 0) {
    base::Logf("Cronjobs: {} Domain(s) nicht neu geschrieben – nächster Versuch beim nächsten Start", failed);
    return;
  }
  base::Error saved = s.st().Update([&](store::Data& d) {
    d.Settings["crons_level"] = level;
    return base::Error();
  });
  if (saved) {
    base::Logf("Cronjobs: Stand {} nicht gespeichert – nächster Versuch beim nächsten Start: {}", level, saved.text());
    return;
  }
  base::Logf("Cronjobs aller Domains für Stand {} neu geschrieben", level);
}

}  // namespace hostweb
