// The result of a system package check or upgrade, also kept by the web side
// in the store setting apt_result.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/times.h"

namespace agent {

struct Package {
  std::string Name;
  std::string From;
  std::string To;
  bool Security = false;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("name", &Package::Name), json::field("from", &Package::From),
                      json::field("to", &Package::To), json::field("security", &Package::Security)};
  }
};

struct AptResult {
  std::vector<Package> Packages;
  bool RebootRequired = false;
  base::Time Checked;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("packages", &AptResult::Packages),
                      json::field("reboot_required", &AptResult::RebootRequired),
                      json::field("checked", &AptResult::Checked)};
  }
};

}  // namespace agent
