// The one logger: one line per event on standard error, stamped with the
// local date and time ("2006/01/02 15:04:05 ").
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace base {

void LogLine(std::string_view text);
// Without the date stamp, for the HTTP server's own error log ("http: ...").
void LogRaw(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base
