// The Postfix queue with its flush and delete operations, and the mail
// journal.
#include "agent/call.h"
#include "hosting/hostagent/mail/mail_queue.h"
#include "hosting/hostweb/h.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

struct QueueBody {
  std::string Op, ID;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("op", &QueueBody::Op), json::field("id", &QueueBody::ID)};
  }
};

struct LogReply {
  std::string Log;
  static constexpr auto jsonFields() { return std::tuple{json::field("log", &LogReply::Log)}; }
};

}  // namespace

void h::mailQueue(web::Request&, web::Response& w) {
  std::vector<hostagent::QueueItem> items;
  // The items are decoded and encoded again, so the browser gets just the fields QueueItem knows.
  if (base::Error e = agent::CallResult("mail.queue", items)) {
    web::Fail(w, 400, e.text());
    return;
  }
  web::WriteJSON(w, 200, json::Object().set("items", items));
}

void h::mailQueueAction(web::Request& r, web::Response& w) {
  QueueBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  // Which operations and ids are valid is not settled here: both go to the agent as they came, and
  // its refusal is returned as a 400 with its text.
  if (base::Error e = agent::Call("mail.queue.action", json::Object().set("op", body.Op).set("id", body.ID))) {
    web::Fail(w, 400, e.text());
    return;
  }
  // Logged only after the agent has accepted the operation, so a refused one leaves no entry here.
  // The id is appended even when it is empty.
  s->LogAct(web::CurrentUser(r), "Mail-Warteschlange: " + body.Op + " " + body.ID);
  web::WriteJSON(w, 200, json::Object().set("ok", true));
}

void h::mailLog(web::Request&, web::Response& w) {
  LogReply reply;
  // A failed call is answered with 400 and the agent's text, so an empty log in a 200 means the
  // agent sent none.
  if (base::Error e = agent::CallResult("mail.log", reply)) {
    web::Fail(w, 400, e.text());
    return;
  }
  web::WriteJSON(w, 200, reply);
}

}  // namespace hostweb
