// GET requests for JSON documents of the vendor's server (news, the list of
// login backgrounds), with the status of a failed reply as its error.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace web {

// An HTTP status as an error: "HTTP " and the reason phrase, "HTTP Not Found".
base::Error errStatus(long status);

// The body of GET <vendorURL><path> with status 200, at most 4 MiB of it;
// another status is errStatus. An address that is not configured is asked
// nothing.
base::Result<std::string> vendorGetBody(const std::string& path);

template <class T>
base::Error vendorGet(const std::string& path, T& target) {
  auto body = vendorGetBody(path);
  if (body.err) return body.err;
  return base::json::UnmarshalFirst(body.value, target);
}

}  // namespace web
