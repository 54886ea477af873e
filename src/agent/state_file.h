// The agent's small state files (the extra addresses, the DNS providers'
// keys, the firewall of test mode). A file that is missing holds nothing
// yet; one that cannot be read or decoded is refused and kept as it is,
// never taken for empty and then overwritten with what is left.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace agent {

// The file's content; nullopt when it does not exist; an error naming the
// file when it exists but cannot be read.
base::Result<std::optional<std::string>> ReadStateFile(const std::string& path);

// The refusal for a file whose content does not decode.
base::Error DamagedStateFile(const std::string& path, const std::string& why);

// Replaces the file whole (temporary name, flushed, renamed over it), so
// that a reader never sees half of it; the folder is made when missing.
base::Error WriteStateFile(const std::string& path, const std::string& content, mode_t mode);

}  // namespace agent
