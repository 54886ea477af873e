// Reads a tar.gz (or a plain gzip stream) back for the backup tests: every
// member in order with its header and content, or the reader's complaint.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace backup_test {

struct Member {
  std::string name;
  unsigned type = 0;  // AE_IFREG, AE_IFDIR, AE_IFLNK, …
  unsigned perm = 0;
  int64_t size = 0;
  std::string link;
  std::string uname;
  int64_t uid = -1;
  // A member with holes: where its data lies, and as content the bytes of
  // those regions one after another.
  std::vector<std::pair<int64_t, int64_t>> regions;
  std::string content;
};

struct Members {
  std::vector<Member> list;
  std::string error;  // empty when the whole stream read cleanly
  const Member* find(const std::string& name) const {
    for (const auto& m : list) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.name);
    return out;
  }
};

// raw: the file is one gzip-compressed stream without tar.
inline Members ReadMembers(const std::string& path, bool raw = false) {
  Members out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  if (raw) {
    archive_read_support_format_raw(a);
  } else {
    archive_read_support_format_tar(a);
  }
  if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) {
    out.error = archive_error_string(a) ? archive_error_string(a) : "open";
    archive_read_free(a);
    return out;
  }
  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      out.error = archive_error_string(a) ? archive_error_string(a) : "header";
      break;
    }
    Member m;
    m.name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    m.type = archive_entry_filetype(e);
    m.perm = archive_entry_perm(e);
    m.size = archive_entry_size(e);
    m.link = archive_entry_symlink(e) ? archive_entry_symlink(e) : "";
    m.uname = archive_entry_uname(e) ? archive_entry_uname(e) : "";
    m.uid = archive_entry_uid(e);
    const bool sparse = archive_entry_sparse_count(e) > 0;
    if (sparse) {
      la_int64_t offset, length;
      archive_entry_sparse_reset(e);
      while (archive_entry_sparse_next(e, &offset, &length) == ARCHIVE_OK) {
        if (length > 0) m.regions.emplace_back(offset, length);
      }
    }
    const void* block;
    size_t n;
    la_int64_t offset;
    int64_t at = 0;
    int got;
    while ((got = archive_read_data_block(a, &block, &n, &offset)) == ARCHIVE_OK) {
      if (!sparse && offset > at) m.content.append(static_cast<size_t>(offset - at), '\0');
      m.content.append(static_cast<const char*>(block), n);
      at = offset + static_cast<int64_t>(n);
    }
    if (got != ARCHIVE_EOF) out.error = archive_error_string(a) ? archive_error_string(a) : "data";
    out.list.push_back(std::move(m));
    if (!out.error.empty()) break;
  }
  archive_read_free(a);
  return out;
}

}  // namespace backup_test
