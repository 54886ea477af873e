// Finding one member's bytes in a JSON object text without decoding it, for
// values that are passed on exactly as they were written.
#pragma once

#include <optional>
#include <string_view>

namespace base::json {

// The bytes of the top-level member key of a JSON object text exactly as
// they stand there (the last one when the key repeats); nothing when the
// text is no object or lacks the member.
std::optional<std::string_view> MemberText(std::string_view objectText, std::string_view key);

}  // namespace base::json
