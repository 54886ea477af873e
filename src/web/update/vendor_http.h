// Requests to the vendor's server: the update feed and the packages, the
// news and login backgrounds, the support tickets.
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
// covers the whole request; in test mode PANEL_TEST_VENDOR_TIMEOUT
// (milliseconds) replaces it.
using VendorBody = std::function<bool(long status, std::string_view piece)>;

// GET, following redirects that stay on the same scheme, host and port; a
// redirect elsewhere ends the request with a transport error.
VendorReply vendorGet(const std::string& url, std::chrono::milliseconds timeout, const VendorBody& onBody);

// POST of a JSON body. Redirects are not followed: the body carries the
// installation's secret, which goes to the address it was meant for or
// nowhere.
VendorReply vendorPostJSON(const std::string& url, const std::string& json, std::chrono::milliseconds timeout,
                           const VendorBody& onBody);

}  // namespace web
