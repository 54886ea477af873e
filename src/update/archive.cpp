/*
 * Reads chosen entries of a zip archive through libarchive, in one pass and under a size cap.
 * ScanEntries walks the headers, feeds the content of each wanted entry to a callback piece by
 * piece and sorts the names by outcome; ReadEntries builds on it to gather small entries whole in
 * memory. A damaged entry does not fail the scan, so callers must look up each name they need in
 * the result.
 */
#include "update/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <vector>

namespace update {
namespace {

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

const char* entryName(struct archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  return name ? name : archive_entry_pathname(entry);
}

}  // namespace

base::Result<ScanResult> ScanEntries(const std::string& path, const std::set<std::string>& names, size_t cap,
                                     const std::function<EntryReader(const std::string& name)>& read) {
  const base::Error notZip("keine gültige ZIP-Datei");
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return notZip;
  // The seekable reader takes the entries from the central directory, as
  // every zip tool lists them.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) return notZip;

  ScanResult result;
  std::set<std::string> seen;
  std::vector<char> buf(64 * 1024);
  for (bool first = true;; first = false) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      // A broken central directory shows at the first header; a broken
      // entry later only ends the pass, leaving the rest unread.
      if (first) return notZip;
      break;
    }
    const char* raw = entryName(entry);
    if (!raw) continue;
    std::string name = raw;
    // names is tested first, so seen holds wanted names alone. A first entry that fails still uses
    // up its name: a later one of the same name is not tried instead.
    if (!names.count(name) || !seen.insert(name).second) continue;
    EntryReader reader = read(name);
    size_t total = 0;
    bool ok = true;
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      size_t take = static_cast<size_t>(n);
      // With a cap of 10 and two pieces of 6 bytes, the second is cut to 4 and the name marked
      // truncated. An entry of exactly 10 stays unmarked, as its next read returns 0.
      if (total + take > cap) {
        take = cap - total;
        result.truncated.insert(name);
      }
      if (take > 0) {
        if (base::Error e = reader.onPiece(std::string_view(buf.data(), take))) {
          if (!result.pieceError) result.pieceError = e;
          ok = false;
          break;
        }
      }
      total += take;
      if (result.truncated.count(name)) break;
    }
    (ok ? result.found : result.failed).insert(name);
    // Keeps truncated a subset of found.
    if (!ok) result.truncated.erase(name);
  }
  return result;
}

base::Result<std::map<std::string, WholeEntry>> ReadEntries(const std::string& path,
                                                             const std::set<std::string>& names, size_t cap) {
  std::map<std::string, WholeEntry> out;
  // One byte beyond the cap tells a full entry from a longer one.
  auto scanned = ScanEntries(path, names, cap + 1, [&](const std::string& name) {
    return EntryReader{[&out, name](std::string_view piece) {
      out[name].data.append(piece);
      return base::Error();
    }};
  });
  if (scanned.err) return scanned.err;
  std::map<std::string, WholeEntry> result;
  for (const auto& name : names) {
    // Gives each asked name a record, so callers can index the map even for an absent entry.
    WholeEntry& e = result[name];
    if (!scanned.value.found.count(name)) continue;
    e.data = std::move(out[name].data);
    // With cap 10, an entry of 11 bytes or more arrives as 11 and is too big.
    e.tooBig = e.data.size() > cap;
    e.found = !e.tooBig;
    if (e.tooBig) e.data.clear();
  }
  return result;
}

}  // namespace update
