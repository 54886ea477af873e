/*
 * Shows the Postfix queue and carries out actions on it. For the view, mailQueue runs "postqueue
 * -j" and parseQueue turns each readable JSON line into a QueueItem. Changes take a separate path
 * through queueAction, which passes an ID to postsuper only after ValidQueueID has accepted it. A
 * dry run of the view returns one sample item.
 */
#include "hosting/hostagent/mail/mail_queue.h"

#include <re2/re2.h>

#include <chrono>

#include "agent/registry.h"
#include "agent/runner.h"
#include "base/process.h"
#include "base/text.h"
#include "base/times.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// The members of a `postqueue -j` line that the queue view shows.
struct PostqueueRecipient {
  std::string Address;
  std::string DelayReason;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("address", &PostqueueRecipient::Address),
                      json::field("delay_reason", &PostqueueRecipient::DelayReason)};
  }
};

struct PostqueueLine {
  std::string QueueName;
  std::string QueueID;
  int64_t ArrivalTime = 0;
  int64_t MessageSize = 0;
  std::string Sender;
  std::vector<PostqueueRecipient> Recipients;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    using L = PostqueueLine;
    return std::tuple{json::field("queue_name", &L::QueueName),     json::field("queue_id", &L::QueueID),
                      json::field("arrival_time", &L::ArrivalTime), json::field("message_size", &L::MessageSize),
                      json::field("sender", &L::Sender),            json::field("recipients", &L::Recipients)};
  }
};

struct QueueAction {
  std::string Op;
  std::string ID;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("op", &QueueAction::Op), json::field("id", &QueueAction::ID)};
  }
};

std::vector<QueueItem> sampleQueue() {
  QueueItem q;
  q.ID = "4Xyz12AbC";
  q.Arrival = base::Time::Now().Unix() - 40 * 60;
  q.Size = 2310;
  q.Sender = "info@example.com";
  q.Recipients = {"kunde@example.org"};
  q.Reason = "connect to mx.example.org[203.0.113.5]:25: Connection timed out";
  q.Queue = "deferred";
  return {q};
}

base::Result<base::json::Raw> queueAction(const base::json::Raw& params) {
  QueueAction req;
  if (base::Error e = agent::Decode(params, req)) return e;
  base::Result<std::string> ran;
  // A flush concerns the whole queue, so an ID sent along is ignored.
  if (req.Op == "flush") {
    ran = agent::Run(nullptr, {}, "postqueue", {"-f"});
  } else if (req.Op == "delete") {
    // postsuper would take "-" as an order to read IDs from standard input; the pattern admits
    // neither that nor an option.
    if (!ValidQueueID(req.ID)) return base::Error("ungültige ID");
    ran = agent::Run(nullptr, {}, "postsuper", {"-d", req.ID});
  } else {
    return base::Error("unbekannte Aktion");
  }
  if (ran.err) return ran.err;
  return agent::Reply(base::json::Object().set("ok", true));
}

}  // namespace

// The output is one JSON object per line, not an array, so each line is parsed by itself and an
// unreadable one costs only its own entry.
std::vector<QueueItem> parseQueue(std::string_view output) {
  std::vector<QueueItem> items;
  for (const auto& line : base::Split(output, "\n")) {
    // Created anew for each line, so a member missing from one message cannot keep the value of
    // the previous one.
    PostqueueLine m;
    if (line.empty() || base::json::Unmarshal(line, m)) continue;
    QueueItem q;
    q.ID = m.QueueID;
    q.Arrival = m.ArrivalTime;
    q.Size = m.MessageSize;
    q.Sender = m.Sender;
    q.Queue = m.QueueName;
    for (const auto& r : m.Recipients) {
      q.Recipients.push_back(r.Address);
      // An item has one reason for all its recipients, and the last non-empty one wins: "timed
      // out", "" keeps "timed out", while "timed out", "refused" gives "refused".
      if (!r.DelayReason.empty()) q.Reason = r.DelayReason;
    }
    items.push_back(std::move(q));
  }
  return items;
}

// "ALL" is postsuper's word for every message and, with three characters, would fail the pattern's
// minimum of six. "4Xyz12AbC" has nine and passes.
bool ValidQueueID(std::string_view id) {
  static const RE2 re("^[A-Za-z0-9]{6,20}$");
  return id == "ALL" || RE2::FullMatch(id, re);
}

std::vector<QueueItem> mailQueue() {
  if (paths::DryRun()) return sampleQueue();
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.mergeStderr = false;
  const base::ProcessResult r = base::RunProcess("postqueue", {"-j"}, opts);
  // A failed call gives an empty list, which the caller cannot tell from an empty queue.
  if (!r.failure.empty()) return {};
  return parseQueue(r.output);
}

void registerMailQueueActions() {
  agent::Register("mail.queue", [](const base::json::Raw&) { return agent::Reply(mailQueue()); });
  agent::Register("mail.queue.action", queueAction);
}

}  // namespace hostagent
