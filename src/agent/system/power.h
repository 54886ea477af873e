// Reboot and power-off, always one minute ahead through shutdown so they can
// be cancelled; the planned state lives in systemd's file alone.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "base/json.h"

namespace agent {

struct PowerState {
  bool Scheduled = false;
  std::optional<std::string> Mode;
  std::optional<std::string> At;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("scheduled", &PowerState::Scheduled), json::omitEmpty("mode", &PowerState::Mode),
                      json::omitEmpty("at", &PowerState::At)};
  }
};

PowerState powerState(const std::string& scheduledFile = "/run/systemd/shutdown/scheduled");

void registerPowerAction();

}  // namespace agent
