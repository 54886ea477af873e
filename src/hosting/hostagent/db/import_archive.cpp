/*
 * Unpacks compressed SQL dumps with libarchive and offers the content through the Reader
 * interface. gzipReader pulls its input from another Reader by way of the Feed callback, so that
 * input need not be seekable. zipSQLEntry needs a seekable descriptor: it walks the archive once
 * to find the single .sql entry, then opens it again and stops at that entry. Both read the
 * entry's header before they return a reader, so read() can go straight to the data.
 */
#include "hosting/hostagent/db/import_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <vector>

#include "base/text.h"

namespace hostagent {
namespace {

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

// libarchive returns null when it has set no message, hence the fallback.
base::Error archiveError(struct archive* a) {
  const char* why = archive_error_string(a);
  return base::Error(why ? why : "Lesefehler im Archiv");
}

// The data of the current entry of an open archive.
class EntryReader : public Reader {
 public:
  // The archive must already stand at an entry: archive_read_data delivers the data of the header
  // read last, and 0 at its end.
  explicit EntryReader(ArchivePtr a) : a_(std::move(a)) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    const la_ssize_t got = archive_read_data(a_.get(), buf, n);
    if (got < 0) return archiveError(a_.get());
    return static_cast<size_t>(got);
  }

 private:
  ArchivePtr a_;
};

// Feeds libarchive from a Reader through a buffer of its own.
struct Feed {
  Reader& src;
  std::vector<char> buf = std::vector<char>(kImportBuffer);
  // The source's error text, kept here so that callers can report it instead of libarchive's
  // general one.
  std::string failure;

  // Static because libarchive takes a plain function pointer; self is the Feed given to
  // archive_read_open. The block handed out must stay valid until the next call, so it is a member
  // and not a local buffer.
  static la_ssize_t read(struct archive* a, void* self, const void** out) {
    auto* f = static_cast<Feed*>(self);
    auto got = f->src.read(f->buf.data(), f->buf.size());
    if (got.err) {
      f->failure = got.err.text();
      // The text goes in as an argument, since a percent sign in it would otherwise be read as a
      // format.
      archive_set_error(a, EIO, "%s", f->failure.c_str());
      return -1;
    }
    *out = f->buf.data();
    // A length of 0 tells libarchive that the input has ended.
    return static_cast<la_ssize_t>(got.value);
  }
};

class GzipReader : public Reader {
 public:
  GzipReader(ArchivePtr a, std::unique_ptr<Feed> feed) : a_(std::move(a)), feed_(std::move(feed)) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    const la_ssize_t got = archive_read_data(a_.get(), buf, n);
    if (got < 0) {
      // The source's own error, not libarchive's retelling of it.
      if (!feed_->failure.empty()) return base::Error(feed_->failure);
      return archiveError(a_.get());
    }
    return static_cast<size_t>(got);
  }

 private:
  ArchivePtr a_;
  std::unique_ptr<Feed> feed_;  // after a_: libarchive may read it until freed
};

// Ignores case: "Shop.SQL" matches, "shop.sql.gz" does not. A null name, which libarchive can
// return, does not match.
bool endsWithSQL(const char* name) {
  return name && base::ToLower(name).size() >= 4 && base::ToLower(name).ends_with(".sql");
}

base::Result<ArchivePtr> openZip(int fd) {
  // zipSQLEntry opens the same descriptor twice, and the first pass leaves its offset somewhere in
  // the file. A pipe cannot seek and is refused here.
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::Error("kein gültiges ZIP-Archiv");
  ArchivePtr a(archive_read_new());
  if (!a) return base::Error("kein Speicher für das Archiv");
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), fd, 1 << 16) != ARCHIVE_OK) return base::Error("kein gültiges ZIP-Archiv");
  return a;
}

}  // namespace

base::Result<std::unique_ptr<Reader>> gzipReader(Reader& src) {
  ArchivePtr a(archive_read_new());
  if (!a) return base::Error("kein Speicher für den Entpacker");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  // On the heap, so the address libarchive holds stays the same when the pointer moves into
  // GzipReader.
  auto feed = std::make_unique<Feed>(Feed{src, std::vector<char>(kImportBuffer), ""});
  const base::Error bad("keine gültige .gz-Datei");
  // Opening already reads from the source to recognise the filter, so a read error of the source
  // can surface here as well as at the header below.
  if (archive_read_open(a.get(), feed.get(), nullptr, &Feed::read, nullptr) != ARCHIVE_OK) {
    if (!feed->failure.empty()) return base::Error(feed->failure);
    return bad;
  }
  struct archive_entry* entry = nullptr;
  if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
    if (!feed->failure.empty()) return base::Error(feed->failure);
    return bad;
  }
  // Without the gzip filter in front the raw format would pass any bytes on.
  if (archive_filter_count(a.get()) < 2 || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return bad;
  return std::unique_ptr<Reader>(std::make_unique<GzipReader>(std::move(a), std::move(feed)));
}

base::Result<ZipEntry> zipSQLEntry(int fd) {
  auto listing = openZip(fd);
  if (listing.err) return listing.err;
  int found = -1, count = 0;
  std::string name;
  int64_t size = 0;
  struct archive_entry* entry = nullptr;
  // i counts every header, also those passed over, because the second pass steps through the same
  // sequence. With "readme.txt", "sql/" and "sql/shop.sql", found becomes 2 and the second pass
  // reads three headers.
  for (int i = 0;; ++i) {
    const int r = archive_read_next_header(listing.value.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::Error("kein gültiges ZIP-Archiv");
    if (archive_entry_filetype(entry) == AE_IFDIR || !endsWithSQL(archive_entry_pathname(entry))) continue;
    ++count;
    if (found < 0) {
      found = i;
      // Copied, because the next header call reuses the entry.
      name = archive_entry_pathname(entry);
      size = archive_entry_size(entry);
    }
  }
  listing.value.reset();
  if (count == 0) return base::Error("im ZIP wurde keine .sql-Datei gefunden");
  if (count > 1) return base::Error("das ZIP enthält mehrere .sql-Dateien – bitte nur eine");
  auto a = openZip(fd);
  if (a.err) return a.err;
  for (int i = 0; i <= found; ++i) {
    const int r = archive_read_next_header(a.value.get(), &entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a.value.get());
  }
  // The reader goes on reading fd, so the caller must keep it open and leave its offset alone
  // until the reader is gone.
  return ZipEntry{std::make_unique<EntryReader>(std::move(a.value)), name, size};
}

}  // namespace hostagent
