// The member header of a plain entry, written without the tar library: a
// site of a hundred thousand small files spends more on the library's
// header (an entry copied, its names converted, its extension weighed)
// than on reading the files. Plain means what the library's restricted
// pax writer puts in a single ustar block: a file, folder or link whose
// name and link target fit their fields, all in ASCII, owner and group
// names of at most 31 ASCII bytes, ids, length and time within the ustar
// fields. For such an entry the block is byte for byte the library's;
// every other entry is left to the library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace hostagent {

inline constexpr size_t kTarBlock = 512;

struct UstarFields {
  std::string_view name;   // folders with their trailing "/"
  mode_t mode = 0;         // type and permission bits
  int64_t size = 0;        // written for regular files only
  int64_t mtime = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string_view uname;  // empty: none
  std::string_view gname;
  std::string_view link;   // a symbolic link's target
};

// Fills the 512 bytes at out and says true when the entry is plain;
// otherwise leaves out in any state and says false.
bool plainUstarHeader(const UstarFields& f, char* out);

}  // namespace hostagent
