// The small core routes: health, product information, the logged-in user,
// services, the activity log and feed, and job status.
#include "agent/call.h"
#include "base/identity.h"
#include "web/helpers.h"
#include "web/server.h"
#include "web/update_info.h"

namespace web {
namespace {

namespace json = base::json;

struct ServiceActionRequest {
  std::string Name;
  std::string Op;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("Name", &ServiceActionRequest::Name), json::field("Op", &ServiceActionRequest::Op)};
  }
};

// The newest n entries, null when the log is empty.
std::optional<std::vector<store::Activity>> newestActivity(store::Store& st, size_t n) {
  std::optional<std::vector<store::Activity>> out;
  // The entries are copied inside View, so the result stays usable after the store's data is out
  // of reach.
  st.View([&](const store::Data& d) {
    if (d.Activity.empty()) return;
    // The newest entries stand at the front. min keeps the range inside the log: with 3 entries
    // and n = 40, 3 are copied.
    out.emplace(d.Activity.begin(), d.Activity.begin() + static_cast<long>(std::min(n, d.Activity.size())));
  });
  return out;
}

}  // namespace

void Server::health(Request&, Response& w) {
  // Built from constants alone, without agent or store, so the route answers even while the agent
  // is down.
  writeJSON(w, 200, json::Object().set("ok", true).set("version", std::string(base::BuildVersion))
                        .set("level", std::string(base::BuildLevel)));
}

void Server::info(Request&, Response& w) {
  writeJSON(w, 200, json::Object()
                        .set("name", std::string(base::ProductName))
                        .set("version", std::string(base::BuildVersion))
                        .set("level", std::string(base::BuildLevel))
                        .set("product", base::Edition())
                        .set("vendor", vendorURL()));
}

void Server::me(Request& r, Response& w) { writeJSON(w, 200, json::Object().set("user", currentUser(r))); }

void Server::services(Request&, Response& w) {
  json::Raw list;
  // The agent's JSON is passed on as it came; its failure is reported as 502, since the fault lies
  // behind this server.
  if (base::Error e = agent::CallRaw("services.list", nullptr, &list)) {
    fail(w, 502, e.text());
    return;
  }
  writeJSON(w, 200, list);
}

void Server::serviceAction(Request& r, Response& w) {
  ServiceActionRequest req;
  if (base::Error e = readJSON(r, req)) {
    fail(w, 400, e.text());
    return;
  }
  // An error from the agent ends the request here, so the activity log records only actions that
  // succeeded.
  if (base::Error e = agent::Call("service.action", json::Object().set("Name", req.Name).set("Op", req.Op))) {
    fail(w, 400, e.text());
    return;
  }
  LogAct(currentUser(r), "Dienst " + req.Name + ": " + req.Op);
  writeJSON(w, 200, json::Object().set("ok", true));
}

void Server::activityFeed(Request&, Response& w) {
  json::Raw jobs;
  // A failed call or a null list becomes an empty array, so the feed still shows the logged
  // actions without the agent.
  if (agent::CallRaw("job.list", nullptr, &jobs) || jobs.isNull()) jobs = json::Raw("[]");
  auto actions = newestActivity(st_, 40);
  writeJSON(w, 200, json::Object().setRaw("jobs", jobs).set("actions", actions));
}

void Server::jobStatus(Request& r, Response& w) {
  json::Raw job;
  // Kept in a named variable because CallRaw takes the parameters by pointer.
  json::Raw params = json::ToRaw(json::Object().set("id", r.param("id")));
  if (base::Error e = agent::CallRaw("job.get", &params, &job)) {
    fail(w, 404, e.text());
    return;
  }
  writeJSON(w, 200, job);
}

void Server::activityLog(Request&, Response& w) { writeJSON(w, 200, newestActivity(st_, 100)); }

}  // namespace web
