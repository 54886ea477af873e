// A site's names and redirects: the canonical host, the forward of the whole
// domain and path redirects, with their checks (also called by the web side
// before it stores redirects), and which default directives a site's own
// nginx lines replace.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/records.h"

namespace hostagent {

struct DomainSpec;

struct RedirectCode {
  int64_t Code = 0;
  std::string Label;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("code", &RedirectCode::Code), json::field("label", &RedirectCode::Label)};
  }
};

// The codes offered to the front end (sent as redirect_codes).
const std::vector<RedirectCode>& redirectCodes();

// Checks and normalises canonical, forward and redirects in place.
base::Error ValidRedirects(DomainSpec& spec);

// The nginx lines of the path redirects, one per redirect, no final line feed.
std::string redirectLines(const std::vector<store::Redirect>& redirects);

// Which defaults the own nginx text replaces at server level: keys
// client_max_body_size, index and location_root.
std::map<std::string, bool> ownDirectives(std::string_view nginxExtra);

void prepareRedirects();

}  // namespace hostagent
