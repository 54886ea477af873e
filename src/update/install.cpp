#include "update/install.h"

namespace update {

// The package format and installer come with their own issue; until then
// both commands say so instead of pretending to work.
base::Error Install(const std::string&) { return base::Error("noch nicht verfügbar"); }
base::Error Inspect(const std::string&) { return base::Error("noch nicht verfügbar"); }

}  // namespace update
