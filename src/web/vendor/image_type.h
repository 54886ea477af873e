// The type of a picture told by its leading bytes, with the image signatures
// of the WHATWG MIME Sniffing standard.
#pragma once

#include <string>
#include <string_view>

namespace web {

// "image/png", "image/jpeg", "image/webp", "image/gif", "image/bmp",
// "image/x-icon"; "" for bytes that begin no picture of these types.
std::string imageType(std::string_view leading);

}  // namespace web
