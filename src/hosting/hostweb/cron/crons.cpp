#include "hosting/hostweb/cron/crons.h"

#include "agent/call.h"

namespace hostweb {
namespace {

struct CronJob {
  std::string ID, Schedule, Type, Command;
  bool Enabled = false;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("id", &CronJob::ID), json::field("schedule", &CronJob::Schedule),
                      json::field("type", &CronJob::Type), json::field("command", &CronJob::Command),
                      json::field("enabled", &CronJob::Enabled)};
  }
};

struct CronApply {
  std::string Domain, PHP;
  std::vector<CronJob> Jobs;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("domain", &CronApply::Domain), json::field("php", &CronApply::PHP),
                      json::field("jobs", &CronApply::Jobs)};
  }
};

}  // namespace

base::Error applyCrons(const std::vector<store::Cron>& jobs, const store::Domain& site) {
  CronApply req;
  req.Domain = site.Name;
  req.PHP = site.PHP;
  for (const auto& j : jobs) req.Jobs.push_back({j.ID, j.Schedule, j.Type, j.Command, j.Enabled});
  return agent::Call("cron.apply", req);
}

void reapplyCrons(web::Server& s, const store::Domain& site) {
  std::vector<store::Cron> jobs;
  s.st().View([&](const store::Data& d) {
    for (const auto& c : d.Crons)
      if (c.Domain == site.Name) jobs.push_back(c);
  });
  if (!jobs.empty()) (void)applyCrons(jobs, site);
}

}  // namespace hostweb
