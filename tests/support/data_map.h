// Where a file's data lies, as the file system reports it (SEEK_DATA and
// SEEK_HOLE), with the bytes of those regions: two files with holes are the
// same when these are, and reading them costs their data, not their length.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testenv {

struct DataMap {
  std::vector<std::pair<int64_t, int64_t>> regions;  // offset, length
  std::string data;                                  // the regions' bytes, one after another
  int64_t length = -1;                               // -1: the file cannot be read
  int64_t onDisk = -1;                               // bytes of the blocks it takes
};

DataMap ReadDataMap(const std::string& path);

}  // namespace testenv
