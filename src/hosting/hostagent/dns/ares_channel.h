// A c-ares channel that asks the chosen name servers directly and takes
// every setting from here, none from /etc/resolv.conf or the environment (no
// search list, no rotation, no local servers), driven by poll until its
// queries have answered or the time is up. Shared by the web side's DNS
// check and the challenge hook's wait for its TXT record.
#pragma once

#include <ares.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace hostagent {

struct ChannelOptions {
  std::vector<std::string> servers;  // "address:port", "[v6]:port", asked in this order
  std::chrono::milliseconds perTry{1500};
  int tries = 2;
  bool udpOnly = false;  // a truncated answer is taken as it is, never asked again over TCP
};

class AresChannel {
 public:
  explicit AresChannel(const ChannelOptions& options);
  ~AresChannel();
  AresChannel(const AresChannel&) = delete;
  AresChannel& operator=(const AresChannel&) = delete;

  // nullptr when the options were refused (no servers, a broken address).
  ares_channel get() const { return channel_; }

  // Processes answers and time-outs until done() holds or the deadline has
  // passed; what is still open then is cancelled, so its callback runs with
  // ARES_ECANCELLED.
  void runUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

 private:
  ares_channel channel_ = nullptr;
};

}  // namespace hostagent
