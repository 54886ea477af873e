#include "sign/sign.h"

#include <openssl/evp.h>

#include <memory>

#include "base/text.h"

namespace sign {
namespace {

// Standard base64 as the signing tools write it: line breaks inside the
// text (base64 wraps at 76 columns) are no part of the data.
bool decodeBase64(std::string_view text, std::string& out) {
  std::string joined;
  for (char c : base::TrimSpace(text)) {
    if (c != '\r' && c != '\n') joined.push_back(c);
  }
  return base::Base64Decode(joined, out);
}

}  // namespace

base::Result<std::string> ParsePublic(std::string_view text) {
  std::string key;
  if (!decodeBase64(text, key) || key.size() != 32) {
    return base::Error("ungültiger öffentlicher Schlüssel");
  }
  return key;
}

bool Verify(std::string_view key, std::string_view message, std::string_view signatureText) {
  std::string sig;
  if (key.size() != 32 || !decodeBase64(signatureText, sig) || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally: no digest is named, and the whole message
  // goes in at once.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace sign
