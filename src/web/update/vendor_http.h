// GET requests to the vendor's server: the update feed and the packages.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace web {

struct VendorReply {
  long status = 0;
  base::Error transport;  // the request itself failed
};

// onBody receives the body in pieces together with the reply's status;
// returning false ends the transfer there, which is no failure. The time-out
// covers the whole request.
VendorReply vendorGet(const std::string& url, std::chrono::milliseconds timeout,
                      const std::function<bool(long status, std::string_view piece)>& onBody);

}  // namespace web
