// The unit in which the web server counts a client: an IPv4 address, or the
// /64 of an IPv6 address, since one subscriber commonly holds a whole /64
// and could otherwise pass for endless clients.
#pragma once

#include <string>
#include <string_view>

namespace web {

// "203.0.113.5" stays as it is, "2001:db8:1:2:3::4" becomes "2001:db8:1:2::/64",
// an IPv4 address in IPv6 form ("::ffff:203.0.113.5") is the IPv4 address.
// A text that is no address is returned unchanged.
std::string ClientGroup(std::string_view ip);

}  // namespace web
