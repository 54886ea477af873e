// Reading entries of a zip archive by their exact names. Entries are seen
// in the order of the archive's central directory; of several entries with
// one name only the first counts.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace update {

struct EntryReader {
  // Called for each piece of the entry's content, at most cap bytes in all.
  std::function<base::Error(std::string_view piece)> onPiece;
};

struct ScanResult {
  std::set<std::string> found;      // read to their end (or to the cap)
  std::set<std::string> truncated;  // longer than the cap; the rest was not read
  std::set<std::string> failed;     // present but not readable, or refused by onPiece
  base::Error pieceError;           // the first error onPiece returned
};

// One pass over the archive at path, feeding the first entry of each name in
// names to read. "keine gültige ZIP-Datei" when the file is no zip archive.
base::Result<ScanResult> ScanEntries(const std::string& path, const std::set<std::string>& names, size_t cap,
                                     const std::function<EntryReader(const std::string& name)>& read);

// The first entry of that name whole, at most cap bytes. found is false when
// no entry has the name or it cannot be read; tooBig when it holds more.
struct WholeEntry {
  std::string data;
  bool found = false;
  bool tooBig = false;
};
base::Result<std::map<std::string, WholeEntry>> ReadEntries(const std::string& path,
                                                             const std::set<std::string>& names, size_t cap);

}  // namespace update
