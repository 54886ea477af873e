// Time zone, time and NTP: read through timedatectl (the link
// /etc/localtime when it does not answer), changed through it.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace agent {

struct TimeInfo {
  std::string Now;
  std::optional<std::string> Timezone;
  std::optional<bool> NTP;
  std::optional<bool> Synced;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("now", &TimeInfo::Now), json::omitEmpty("timezone", &TimeInfo::Timezone),
                      json::omitEmpty("ntp", &TimeInfo::NTP), json::omitEmpty("synced", &TimeInfo::Synced)};
  }
};

TimeInfo timeInfo();
// From the output of `timedatectl show`.
TimeInfo timeInfoFromShow(const std::string& output);
// From the link /etc/localtime (or the given one) when timedatectl does not answer.
TimeInfo timeInfoFromLink(const std::string& localtimePath = "/etc/localtime");
// `timedatectl list-timezones` output as zone names, or the fallback zones.
std::vector<std::string> timezoneList();

void registerTimeActions();

}  // namespace agent
