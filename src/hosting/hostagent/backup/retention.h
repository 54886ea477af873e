// What a retention rule keeps of a site's archives, locally and on the
// SFTP target: the newest `keep`, plus the newest of each of the most recent
// days, ISO weeks and months on which archives exist.
#pragma once

#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/times.h"

namespace hostagent {

struct Retention {
  int keep = 0;  // below 1 counts as 1
  int days = 0;
  int weeks = 0;
  int months = 0;

  // Positions of times (newest first) that stay. Calendar keys are taken in
  // each time's own zone offset.
  std::set<size_t> Select(const std::vector<base::Time>& times) const;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("keep", &Retention::keep), json::field("days", &Retention::days),
                      json::field("weeks", &Retention::weeks), json::field("months", &Retention::months)};
  }
};

// The time written in an archive name, read in the server's local zone;
// the zero time when the name holds none.
base::Time nameTime(std::string_view name);

}  // namespace hostagent
