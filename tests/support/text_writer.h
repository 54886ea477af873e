// A job log writer that keeps what it is given, for tests that read a log.
#pragma once

#include <string>
#include <string_view>

#include "agent/runner.h"

namespace testenv {

struct TextWriter : agent::Writer {
  std::string text;
  void write(std::string_view data) override { text.append(data); }
};

}  // namespace testenv
