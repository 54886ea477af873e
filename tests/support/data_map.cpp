/*
 * Walks a file from one data region to the next with lseek, noting offsets, lengths and bytes;
 * each round starts at the hole where the last region ended.
 */
#include "support/data_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testenv {

DataMap ReadDataMap(const std::string& path) {
  DataMap out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return out;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return out;
  }
  out.length = st.st_size;
  out.onDisk = static_cast<int64_t>(st.st_blocks) * 512;
  // SEEK_DATA fails once only a hole is left, which ends the loop; an empty file never enters it
  // and keeps length 0.
  for (off_t at = 0, data; at < st.st_size && (data = ::lseek(fd, at, SEEK_DATA)) >= 0;) {
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole <= data) break;
    out.regions.emplace_back(data, hole - data);
    std::string bytes(static_cast<size_t>(hole - data), '\0');
    if (::pread(fd, bytes.data(), bytes.size(), data) != static_cast<ssize_t>(bytes.size())) bytes = "<unlesbar>";
    out.data += bytes;
    at = hole;
  }
  ::close(fd);
  return out;
}

}  // namespace testenv
