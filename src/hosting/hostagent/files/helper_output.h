// What the agent accepts as the helper's answers. The helper runs as the
// site's user, whose processes can tamper with it, so its output is taken
// only in exactly the shape the helper writes, and re-encoded from the
// checked values rather than passed on.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hostagent {

// A folder listing: a JSON array of entries.
base::Result<std::string> checkedListing(std::string_view text);
// A search result: {hits, truncated} with at most 300 hits.
base::Result<std::string> checkedSearch(std::string_view text);

}  // namespace hostagent
