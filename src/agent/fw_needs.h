// Ports the server needs open. The firewall starts its list with SSH and the
// panel and then asks every provider registered here, in registration order.
// Providers are added once at start-up and only read afterwards.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace agent {

struct FWNeed {
  std::string Port;     // "<n>/tcp" or "<lo>:<hi>/tcp"
  std::string Comment;  // label shown and passed to the firewall as the rule's comment

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("port", &FWNeed::Port), json::field("comment", &FWNeed::Comment)};
  }
  bool operator==(const FWNeed&) const = default;
};

using FWNeedProvider = std::function<std::vector<FWNeed>()>;

void AddFWNeedProvider(FWNeedProvider provider);
const std::vector<FWNeedProvider>& FWNeedProviders();

}  // namespace agent
