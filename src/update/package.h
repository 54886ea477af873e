// Checking update packages: a zip with manifest.json, its Ed25519 signature
// manifest.sig and the listed files below payload/.
#pragma once

#include <string>

#include "base/error.h"
#include "update/manifest.h"

namespace update {

// Opens a package and checks its signature (under the built-in update key),
// program name and file digests.
base::Result<Manifest> Inspect(const std::string& path);
// The same under another key (base64 text).
base::Result<Manifest> InspectWithKey(const std::string& path, const std::string& keyText);

// Whether the package may be installed over the running build.
base::Error Check(const Manifest& m);

// The running build level, 0 when its text is no number.
int64_t RunningLevel();

// The agent's rule for package file names (1 to 120 letters, digits,
// points, underscores or hyphens, then ".zip"): only such a name can be
// handed over for installation.
bool ValidPackageName(const std::string& name);

// The largest manifest.json and manifest.sig read before the signature is
// checked; a real manifest is a few kilobytes.
inline constexpr size_t kManifestLimit = 1 << 20;
// The most of one payload file that is read.
inline constexpr size_t kEntryLimit = 512u << 20;

}  // namespace update
