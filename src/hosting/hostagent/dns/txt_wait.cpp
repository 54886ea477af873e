/*
 * Polls DNS servers through c-ares until each of them returns an expected TXT value or the time is
 * up. waitTXT asks the servers one after another with lookupTXT, which opens its own channel for
 * each query and lets onTXT collect the answer. A failed lookup yields no texts and so counts like
 * a missing value.
 */
#include "hosting/hostagent/dns/txt_wait.h"

#include <arpa/nameser.h>

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "hosting/hostagent/dns/ares_channel.h"
#include "paths/outside.h"

namespace hostagent {
namespace {

constexpr const char* kPublicServers = "1.1.1.1:53,8.8.8.8:53";

struct TXTQuery {
  std::vector<std::string> texts;
  bool done = false;
};

void onTXT(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<TXTQuery*>(arg);
  if (q->done) return;
  // Set before the status is looked at, since runUntil waits for this flag and a failed query must
  // end the wait too.
  q->done = true;
  if (status != ARES_SUCCESS) return;
  ares_txt_ext* list = nullptr;
  if (ares_parse_txt_reply_ext(abuf, alen, &list) != ARES_SUCCESS) return;
  for (ares_txt_ext* t = list; t; t = t->next) {
    // One string in a TXT record holds at most 255 bytes, so a 300-byte value may arrive as 255
    // and 45. Only the first piece has record_start set; the second is appended to it.
    if (t->record_start || q->texts.empty()) q->texts.emplace_back();
    q->texts.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(list);
}

}  // namespace

std::vector<std::string> lookupTXT(const std::string& server, const std::string& name,
                                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  TXTQuery q;  // outlives the channel, whose end may still call back
  AresChannel channel({{server}, std::chrono::milliseconds(5000), 2, true});
  if (!channel.get()) return {};
  ares_query(channel.get(), name.c_str(), ns_c_in, ns_t_txt, onTXT, &q);
  channel.runUntil([&] { return q.done; }, deadline);
  return q.texts;
}

TXTWait hookWait() {
  TXTWait wait;
  for (const std::string& part : base::Split(paths::Outside("PANEL_TEST_RESOLVER", kPublicServers), ",")) {
    if (auto server = base::TrimSpace(part); !server.empty()) wait.servers.emplace_back(server);
  }
  return wait;
}

void waitTXT(const TXTWait& wait, const std::string& name, const std::string& value) {
  const auto deadline = std::chrono::steady_clock::now() + wait.deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    for (const auto& server : wait.servers) {
      const auto texts = lookupTXT(server, name, wait.lookup);
      if (std::find(texts.begin(), texts.end(), value) == texts.end()) all = false;
    }
    // The pause also follows a successful round, before the return.
    std::this_thread::sleep_for(wait.pause);
    if (all) return;
  }
}

}  // namespace hostagent
