// Which content coding a reply takes, from the request's Accept-Encoding
// (RFC 9110, 12.5.3): weights honoured, "*" for the codings not named,
// refusals by q=0, and "identity" (the plain bytes) acceptable unless refused.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "web/message.h"

namespace web {

inline constexpr std::string_view kIdentity = "identity";

// The weight, 0 to 1000, that the request's Accept-Encoding gives a coding
// ("gzip", "br", "identity"); 0 means refused. Without the header only the
// plain bytes count as asked for: identity weighs 1000 and every other coding
// 0, so a client that says nothing gets what it always got.
int EncodingWeight(const Headers& request, std::string_view coding);

// The coding to send out of offered (the server's order of preference,
// "identity" among them when the plain bytes may go): the one of highest
// weight, the earlier one on a tie. Nothing when the client refuses all.
std::optional<std::string_view> ChooseEncoding(const Headers& request, std::span<const std::string_view> offered);

}  // namespace web
