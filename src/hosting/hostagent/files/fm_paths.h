// The file manager's lexical rules: a user path confined to the site root,
// the folders the panel keeps for itself, and permission bits as the
// browser sends them. Pure functions, shared by the helper and its tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace hostagent {

struct FMPath {
  std::string abs;  // the site root joined with the cleaned path
  std::string rel;  // without a leading "/"; "" for the site root
};

// A user path inside root (already cleaned); "ungültiger Pfad" when a piece
// is exactly ".." or the result lies outside root.
base::Result<FMPath> fmResolve(const std::string& root, const std::string& userPath);

// The site root and its folders public, logs and tmp.
bool fmIsProtected(const std::string& rel);

// An octal mode of at most 0777 ("644", "0755"); blanks around it allowed.
base::Result<mode_t> parseMode(std::string_view text);

// Lower case of letters beyond ASCII too (Ä becomes ä), for name matching.
std::string lowerText(std::string_view s);

}  // namespace hostagent
