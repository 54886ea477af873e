// The cron routes of a site. A change is checked with the agent's own rules,
// sent to the agent as the site's whole new list and stored only when the
// agent has written it, so the store and the server's files never differ.
#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "agent/call.h"
#include "base/text.h"
#include "hosting/hostagent/cron/cron_job.h"
#include "hosting/hostweb/cron/crons.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/unrecorded.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

// Limits creation alone; a site at the limit can still change or delete its jobs.
constexpr size_t kMaxJobs = 50;

// Body for both creating and changing a job. The id is not part of it: it is drawn here or taken
// from the path.
struct CronBody {
  std::string Schedule, Type, Command;
  bool Enabled = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("schedule", &CronBody::Schedule), json::field("type", &CronBody::Type),
                      json::field("command", &CronBody::Command), json::field("enabled", &CronBody::Enabled)};
  }
};

// Three random bytes give six hex digits, about 16.7 million ids. That is short enough for a
// repeat to be possible, so save compares the id with the site's jobs.
std::string newID() {
  unsigned char bytes[3] = {0, 0, 0};
  (void)RAND_bytes(bytes, sizeof bytes);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool hasID(const std::vector<store::Cron>& jobs, const std::string& id) {
  return std::any_of(jobs.begin(), jobs.end(), [&](const store::Cron& c) { return c.ID == id; });
}

// The store's list with the site's records replaced by jobs, after all others.
void storeJobs(store::Data& d, const std::string& domain, const std::vector<store::Cron>& jobs) {
  // Records of other sites keep their order. Whatever is not in jobs is lost for this site, so the
  // caller must pass the complete list, read under the same CronHold.
  d.Crons.erase(std::remove_if(d.Crons.begin(), d.Crons.end(), [&](const store::Cron& c) { return c.Domain == domain; }),
                d.Crons.end());
  d.Crons.insert(d.Crons.end(), jobs.begin(), jobs.end());
}

// An agent action about one job, its reply passed on as it came.
base::Error callForJob(const std::string& action, const std::string& domain, const std::string& id, json::Raw& reply) {
  const json::Raw params = json::ToRaw(json::Object().set("domain", domain).set("id", id));
  return agent::CallRaw(action, &params, &reply);
}

// Holds just the server pointer, so the copy in each route's handler is cheap and the methods
// share no other state.
struct CronRoutes {
  web::Server* s;

  std::optional<store::Domain> site(const std::string& name) const { return h{s}.find(name); }

  // Returns copies in the store's order, which callers may edit before anything is stored.
  std::vector<store::Cron> jobsOf(const std::string& domain) const {
    std::vector<store::Cron> jobs;
    s->st().View([&](const store::Data& d) {
      for (const auto& c : d.Crons)
        if (c.Domain == domain) jobs.push_back(c);
    });
    return jobs;
  }

  // The site's cron file as the store still has it, after a change the
  // store could not take.
  void undoCrons(const web::Request& r, web::Response& w, const std::vector<store::Cron>& stored,
                 const store::Domain& site, const std::string& change, const base::Error& e) const {
    // An error from applyCrons means the old list could not be written back, so the new one is
    // still in force and is reported as unrecorded; otherwise the change counts as undone.
    if (applyCrons(stored, site)) return failUnrecorded(*s, r, w, change, e);
    failUndone(w, e);
  }

  void list(web::Request& r, web::Response& w) const {
    auto found = site(r.param("name"));
    if (!found) return web::Fail(w, 404, "Domain nicht gefunden");
    // The system user and PHP version go along with the jobs, so the reply describes the setting
    // they belong to.
    web::WriteJSON(w, 200,
                   json::Object().set("crons", jobsOf(found->Name)).set("user", found->SysUser).set("php", found->PHP));
  }

  // Handles creation and change alike. The input is checked without the lock; then the list is
  // read, altered, sent to the agent and stored under it, in that order.
  void save(web::Request& r, web::Response& w) const {
    const std::string name = r.param("name");
    if (!site(name)) return web::Fail(w, 404, "Domain nicht gefunden");
    CronBody body;
    if (base::Error e = web::ReadJSON(r, body)) return web::Fail(w, 400, e.text());
    // Just the route for changes has an id in its path.
    const bool created = r.params.count("id") == 0;
    store::Cron rec;
    rec.ID = created ? newID() : r.param("id");
    rec.Domain = name;
    // Normalised before the check, so the text that is validated is the same one that is written
    // and stored.
    rec.Schedule = hostagent::NormalizeSchedule(body.Schedule);
    rec.Type = body.Type;
    rec.Command = hostagent::NormalizeCronCommand(name, body.Type, body.Command);
    rec.Enabled = body.Enabled;
    rec.Created = base::Time::Now();
    // Done before the lock is taken, so bad input neither waits for another change nor holds one
    // up.
    if (base::Error e = hostagent::ValidCron({rec.ID, rec.Schedule, rec.Type, rec.Command, rec.Enabled, name})) {
      return web::Fail(w, 400, e.text());
    }

    // Must come before the list is read: two requests starting from the same list would each write
    // it back whole, and the later one would drop the other's job.
    CronHold hold(name);
    auto current = site(name);  // the site may have gone while this waited
    if (!current) return web::Fail(w, 404, "Domain nicht gefunden");
    std::vector<store::Cron> jobs = jobsOf(name);
    // The untouched list is what undoCrons writes back if the store fails.
    const std::vector<store::Cron> before = jobs;
    if (created) {
      if (jobs.size() >= kMaxJobs) return web::Fail(w, 400, "maximal 50 Cronjobs pro Domain");
      // A drawn id that the site already has would make one job replace another.
      for (int i = 0; i < 16 && hasID(jobs, rec.ID); ++i) rec.ID = newID();
      // Reached after up to 17 draws, the first one and 16 more; a collision left by then ends the
      // request with nothing changed.
      if (hasID(jobs, rec.ID)) return web::Fail(w, 400, "keine freie Cronjob-ID – bitte erneut versuchen");
      jobs.push_back(rec);
    } else {
      auto it = std::find_if(jobs.begin(), jobs.end(), [&](const store::Cron& c) { return c.ID == rec.ID; });
      if (it == jobs.end()) return web::Fail(w, 404, "Cronjob nicht gefunden");
      // The record was stamped with the current time above; a change keeps the job's original
      // creation time.
      rec.Created = it->Created;
      *it = rec;
    }
    // The agent comes first: when it refuses, the store still matches the server's file and
    // nothing has to be undone.
    if (base::Error e = applyCrons(jobs, *current)) return web::Fail(w, 400, e.text());
    const std::string who = web::CurrentUser(r);
    const std::string text = "Cronjob für " + name + (created ? " angelegt (" : " geändert (") + rec.Schedule + ")";
    if (base::Error e = s->st().Update([&](store::Data& d) {
          // Replaces the site's whole list with the one the agent has just written, which is sound
          // because CronHold has been kept since it was read.
          storeJobs(d, name, jobs);
          d.Log(who, text);
          return base::Error();
        })) {
      return undoCrons(r, w, before, *current, text, e);
    }
    // The reply carries the final id and the normalised texts, which can differ from what was
    // sent.
    web::WriteJSON(w, 200, rec);
  }

  // Same order as in save: lock, read, agent, store, and back to the old list when the store
  // fails.
  void remove(web::Request& r, web::Response& w) const {
    const std::string name = r.param("name"), id = r.param("id");
    if (!site(name)) return web::Fail(w, 404, "Domain nicht gefunden");
    CronHold hold(name);
    // Asked again under the lock, as the site may have been removed while this request waited.
    auto current = site(name);
    if (!current) return web::Fail(w, 404, "Domain nicht gefunden");
    std::vector<store::Cron> jobs = jobsOf(name);
    const std::vector<store::Cron> before = jobs;
    // An id the site does not have removes nothing; the unchanged list is applied again and the
    // request still ends with ok.
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [&](const store::Cron& c) { return c.ID == id; }), jobs.end());
    if (base::Error e = applyCrons(jobs, *current)) return web::Fail(w, 400, e.text());
    const std::string who = web::CurrentUser(r);
    const std::string text = "Cronjob von " + name + " gelöscht";
    if (base::Error e = s->st().Update([&](store::Data& d) {
          // Takes out the one record and leaves the others where they are, whereas storeJobs would
          // move the site's jobs to the end.
          d.Crons.erase(std::remove_if(d.Crons.begin(), d.Crons.end(),
                                       [&](const store::Cron& c) { return c.Domain == name && c.ID == id; }),
                        d.Crons.end());
          d.Log(who, text);
          return base::Error();
        })) {
      return undoCrons(r, w, before, *current, text, e);
    }
    web::WriteJSON(w, 200, json::Object().set("ok", true));
  }

  // Leaves the job list alone, so no CronHold is taken. The id is not looked up in the store; the
  // agent answers for it.
  void run(web::Request& r, web::Response& w) const {
    auto found = site(r.param("name"));
    if (!found) return web::Fail(w, 404, "Domain nicht gefunden");
    json::Raw reply;
    if (base::Error e = callForJob("cron.run", found->Name, r.param("id"), reply)) return web::Fail(w, 400, e.text());
    // Logged once the agent has accepted the call, so a refused run leaves no entry.
    s->LogAct(web::CurrentUser(r), "Cronjob von " + found->Name + " manuell ausgeführt");
    web::writeJSONText(w, 202, reply.text);
  }

  // Reads without changing anything, hence neither a lock nor an activity entry; the agent's text
  // is passed on as it is.
  void log(web::Request& r, web::Response& w) const {
    auto found = site(r.param("name"));
    if (!found) return web::Fail(w, 404, "Domain nicht gefunden");
    json::Raw reply;
    if (base::Error e = callForJob("cron.log", found->Name, r.param("id"), reply)) return web::Fail(w, 400, e.text());
    web::writeJSONText(w, 200, reply.text);
  }
};

}  // namespace

void cronRoutes(web::Server& s, web::Router& r) {
  CronRoutes x{&s};
  auto guarded = [&](void (CronRoutes::*method)(web::Request&, web::Response&) const) {
    // The routes outlive this function, so x and the method pointer are captured by value.
    return s.Auth([x, method](web::Request& req, web::Response& w) { (x.*method)(req, w); });
  };
  r.handle("GET /api/domains/{name}/cron", guarded(&CronRoutes::list));
  // Both POST routes lead to save, which tells them apart by the id in the path.
  r.handle("POST /api/domains/{name}/cron", guarded(&CronRoutes::save));
  r.handle("POST /api/domains/{name}/cron/{id}", guarded(&CronRoutes::save));
  r.handle("DELETE /api/domains/{name}/cron/{id}", guarded(&CronRoutes::remove));
  r.handle("POST /api/domains/{name}/cron/{id}/run", guarded(&CronRoutes::run));
  r.handle("GET /api/domains/{name}/cron/{id}/log", guarded(&CronRoutes::log));
}

}  // namespace hostweb
