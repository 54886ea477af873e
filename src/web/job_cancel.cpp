/*
 * Sends the route's job id to the agent as a job.cancel call, answers ok when that succeeds and
 * hands on the error text otherwise.
 */
#include "web/job_cancel.h"

#include "agent/call.h"
#include "base/json.h"
#include "web/helpers.h"

namespace web {

void cancelJob(Request& r, Response& w) {
  namespace json = base::json;
  const json::Raw params = json::ToRaw(json::Object().set("id", r.param("id")));
  if (base::Error e = agent::CallRaw("job.cancel", &params, nullptr)) {
    fail(w, 400, e.text());
    return;
  }
  writeJSON(w, 200, json::Object().set("ok", true));
}

}  // namespace web
