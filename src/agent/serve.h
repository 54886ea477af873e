// `kovra agent`: the root half of the panel.
#pragma once

#include "base/error.h"

namespace agent {

// Runs the agent until accepting fails; returns that error or a start-up error.
base::Error Serve();

}  // namespace agent
