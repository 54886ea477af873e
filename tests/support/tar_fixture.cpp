/*
 * Packs a list of entries into an archive held in a string, without a file on disk. One writer
 * serves both formats, and libarchive hands it the finished bytes through a callback.
 */
#include "support/tar_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include "base/text.h"

namespace testenv {

namespace {

std::string write(const std::vector<TarEntry>& entries, bool zip) {
  std::string out;
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    // Restricted pax writes plain ustar headers unless an entry needs more, such as a very long
    // name.
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
        // libarchive may call this several times, so the bytes are appended; returning n reports
        // the whole block as taken.
        static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    switch (e.kind) {
      case TarEntry::Folder:
        archive_entry_set_filetype(ae, AE_IFDIR);
        archive_entry_set_perm(ae, 0755);
        break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.link.c_str());
        break;
      case TarEntry::Hardlink:
        // A hard link is a regular entry that names its target; it gets no size and no data of its
        // own.
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.link.c_str());
        break;
      case TarEntry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, static_cast<mode_t>(e.perm));
        // The header carries the size, so it must be set before archive_write_header.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        break;
    }
    archive_write_header(a, ae);
    if (e.kind == TarEntry::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing flushes the compressor and the archive's end into out, which is complete only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

std::string TarGz(const std::vector<TarEntry>& entries) { return write(entries, false); }
TarEntry ManifestEntry() { return {"backup.json", R"({"file":"crafted"})", TarEntry::File, "", 0600}; }
std::string Zip(const std::vector<TarEntry>& entries) { return write(entries, true); }

std::string SHA256Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // len becomes 32 for SHA-256, so 64 hex digits come back; d has room for longer digests.
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d), len));
}

}  // namespace testenv
