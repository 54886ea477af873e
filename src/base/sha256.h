// SHA-256 over data that arrives in pieces.
#pragma once

#include <string>
#include <string_view>

namespace base {

class SHA256 {
 public:
  SHA256();
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;

  void update(std::string_view data);
  // 64 lower-case hex digits; the hasher is spent afterwards.
  std::string hexDigest();

 private:
  void* ctx_;
};

std::string SHA256Hex(std::string_view data);

}  // namespace base
