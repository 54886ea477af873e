// A job log writer that keeps what it is given, for tests that read a log.
#pragma once

#include "agent/runner.h"

namespace testenv {

using TextWriter = agent::TextWriter;

}  // namespace testenv
