// Small file helpers for the web side and the command line (the agent has
// its own no-follow helpers for folders that other users control).
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace base {

// The error text of errno for an operation on a path, "open x: No such file".
Error ErrnoError(const std::string& op, const std::string& path, int err);

Result<std::string> ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Anything at path, a dangling link too (lstat).
bool EntryExists(const std::string& path);
bool IsNotExist(const Error& e);  // the error came from a missing file

Error MkdirAll(const std::string& path, mode_t mode);
// Removes path and everything below it; links are removed, never followed.
void RemoveAll(const std::string& path);

// Writes tmpPath, fsyncs it, renames it over path and fsyncs the folder, so
// readers see the old or the new content and a crash loses nothing reported
// as written.
Error WriteFileAtomic(const std::string& path, const std::string& tmpPath, std::string_view content, mode_t mode);

std::string Dir(const std::string& path);   // like Go's filepath.Dir
std::string Base(const std::string& path);  // like Go's filepath.Base

}  // namespace base
