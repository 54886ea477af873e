// Reads a tar.gz (or a plain gzip stream) back for the backup tests: every
// member in order with its header and content, or the reader's complaint.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string>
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
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.content.append(buf, static_cast<size_t>(n));
    if (n < 0) out.error = archive_error_string(a) ? archive_error_string(a) : "data";
    out.list.push_back(std::move(m));
    if (!out.error.empty()) break;
  }
  archive_read_free(a);
  return out;
}

}  // namespace backup_test
