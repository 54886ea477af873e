// Tar streams written byte by byte, for tests that hand the agent archives
// no tar library would write: headers and maps that lie about a member's
// data. Each piece is what the format says and nothing more; a test puts
// them together in the order it wants.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testenv {

// One 512-byte ustar header with its checksum. type: '0' file, '5' folder,
// '2' link, 'x' PAX header of the next member, …
std::string TarHeader(const std::string& name, char type, int64_t size, int mode = 0644,
                      const std::string& link = "");

// One PAX record, "<length> <key>=<value>\n", its length counting itself.
std::string PaxRecord(const std::string& key, const std::string& value);

// Zero bytes from length up to the next multiple of 512.
std::string TarPadding(size_t length);

// A member: its header, its data and the padding.
std::string TarMember(const std::string& name, char type, const std::string& data, int mode = 0644);

// A file with holes in the PAX form of GNU tar's sparse format 1.0: a PAX
// header (GNU.sparse.major=1, minor=0, name, realsize), then a member whose
// data is the map ("<count>\n<offset>\n<length>\n…" padded to 512) followed
// by stored, the regions' bytes. Neither map nor bytes are checked against
// realSize or each other.
std::string SparseMember(const std::string& name, int64_t realSize,
                         const std::vector<std::pair<int64_t, int64_t>>& map, const std::string& stored);

// The two zero blocks that end an archive.
std::string TarEnd();

// bytes as one gzip stream.
std::string Gzip(const std::string& bytes);

}  // namespace testenv
