#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "base/text.h"

namespace base {
namespace {

// Fetched once: naming the digest at each use makes OpenSSL look it up in
// its table of algorithms, under a lock that every request thread of the web
// process would take for each session check.
const EVP_MD* sha256Digest() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) std::abort();
  return md;
}

std::string digestHex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

SHA256::SHA256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), sha256Digest(), nullptr) != 1) std::abort();
}

SHA256::~SHA256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void SHA256::update(std::string_view data) {
  if (data.empty()) return;
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string SHA256::hexDigest() { return digestHex(static_cast<EVP_MD_CTX*>(ctx_)); }

std::string SHA256Hex(std::string_view data) {
  // One context per thread, started afresh for each text: a new context
  // would also count a reference on the digest, a counter that every request
  // thread would then write.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256Digest(), nullptr) != 1) std::abort();
  if (!data.empty()) EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  return digestHex(ctx.get());
}

}  // namespace base
