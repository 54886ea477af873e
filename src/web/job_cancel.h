// POST /api/jobs/{id}/cancel: ends any cancellable agent job.
#pragma once

#include "web/message.h"

namespace web {

// The agent's refusal ("Job läuft nicht", …) answers 400.
void cancelJob(Request& r, Response& w);

}  // namespace web
