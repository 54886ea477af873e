// Small tar.gz and zip archives made on the spot for tests of the release
// unpacking.
#pragma once

#include <string>
#include <vector>

namespace testenv {

struct TarEntry {
  enum Kind { File, Folder, Symlink, Hardlink };
  std::string name;
  std::string content{};  // of a file
  Kind kind = File;
  std::string link{};  // target of a symbolic or hard link
  int perm = 0644;     // of a file
};

// The gzip-compressed tar archive of the entries, in their order.
std::string TarGz(const std::vector<TarEntry>& entries);

// The manifest "backup.json" that every backup has as its last member.
TarEntry ManifestEntry();

// The zip archive of the entries, in their order.
std::string Zip(const std::vector<TarEntry>& entries);

// Lower-case hex SHA-256 of the bytes.
std::string SHA256Hex(const std::string& data);

}  // namespace testenv
