// The plain bytes behind a gzip or brotli content coding, decoded by the
// reference libraries (the ones browsers and curl build on), for tests of
// what the server compressed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testenv {

// Nothing when the bytes are not one complete stream (trailing bytes too).
std::optional<std::string> Gunzip(std::string_view bytes);
std::optional<std::string> Unbrotli(std::string_view bytes);

}  // namespace testenv
