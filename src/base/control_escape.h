// The escapes Go's %q writes for ASCII control characters, shared by the
// quoting of texts and the logger's one-event-one-line rule.
#pragma once

#include <string>

namespace base {

// Appends the escape of r (\n, \t, …, or \xNN) when r is a C0 control
// character or DEL and returns true; otherwise appends nothing.
bool AppendControlEscape(std::string& out, char32_t r);

}  // namespace base
