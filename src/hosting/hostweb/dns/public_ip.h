// The server's public IPv4 address as an outside service sees it, for
// machines whose interfaces carry only private addresses (behind NAT). Asked
// at most once an hour per web process, also after a failed attempt.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace hostweb {

class PublicAddressCache {
 public:
  // The service's reply text, or an error when it could not be reached.
  using Fetch = std::function<base::Result<std::string>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit PublicAddressCache(Fetch fetch, Clock now = std::chrono::steady_clock::now);

  // The cached address, asking the service first when the last attempt is
  // an hour old or there was none. Concurrent callers wait for that one ask.
  // "" when no IPv4 address was ever found.
  std::string get();

 private:
  std::mutex mu_;
  Fetch fetch_;
  Clock now_;
  std::string address_;
  std::optional<std::chrono::steady_clock::time_point> lastAttempt_;
};

// One GET of the address, at most 64 bytes of the reply whatever its status.
base::Result<std::string> fetchAddressText(const std::string& url, std::chrono::milliseconds timeout);

// The process's cache over the what-is-my-IP service (4-second limit), or
// over the address PANEL_TEST_PUBLIC_IP_URL names instead.
std::string publicIPv4();

}  // namespace hostweb
