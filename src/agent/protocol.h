// The agent's line protocol: one JSON request line, one JSON reply line.
#pragma once

#include <string>

#include "base/json.h"

namespace agent {

struct Request {
  std::string Action;
  base::json::Raw Params;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("action", &Request::Action),
                      base::json::omitEmpty("params", &Request::Params)};
  }
};

struct Response {
  bool OK = false;
  base::json::Raw Data;
  std::string Error;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("ok", &Response::OK), base::json::omitEmpty("data", &Response::Data),
                      base::json::omitEmpty("error", &Response::Error)};
  }
};

}  // namespace agent
