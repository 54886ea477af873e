// The Postfix queue as `postqueue -j` reports it, and its two operations:
// deliver everything now, or delete one message (or all).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace hostagent {

struct QueueItem {
  std::string ID;
  int64_t Arrival = 0;  // Unix seconds
  int64_t Size = 0;     // bytes
  std::string Sender;
  std::vector<std::string> Recipients;
  std::string Reason;  // the last delay reason given for a recipient
  std::string Queue;   // "deferred", "active", "hold", "incoming", …

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using Q = QueueItem;
    return std::tuple{json::field("id", &Q::ID),         json::field("arrival", &Q::Arrival),
                      json::field("size", &Q::Size),     json::field("sender", &Q::Sender),
                      json::field("recipients", &Q::Recipients), json::field("reason", &Q::Reason),
                      json::field("queue", &Q::Queue)};
  }
};

// One message per line of `postqueue -j`; lines that are no such object are skipped.
std::vector<QueueItem> parseQueue(std::string_view postqueueOutput);

// A queue id as Postfix makes them (short and long form), or "ALL".
bool ValidQueueID(std::string_view id);

std::vector<QueueItem> mailQueue();

// Registers mail.queue and mail.queue.action.
void registerMailQueueActions();

}  // namespace hostagent
