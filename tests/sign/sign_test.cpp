/*
 * Checks the parsing of public keys and the verification of Ed25519 signatures from Base64 text.
 * Keys and signatures are made at run time by the testenv helpers in a temporary folder. A parsed
 * key is raw bytes, and Verify takes that value together with the message and the encoded
 * signature.
 */
#include "sign/sign.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/testenv.h"
#include "support/update_package.h"

namespace {

TEST(Sign, ParsePublicWantsExactly32Bytes) {
  const std::string key32 = "cDVxMJW97H6L8luz4bsE8BlV/VBaOYIOJ9RgqZDwmGI=";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {key32, true},
      {"  " + key32 + "\n", true},
      {"cDVxMJW97H6L8luz4bsE8BlV/VBaOYIOJ9RgqZDwmA==", false},  // 31 bytes
      {key32 + "AAAA", false},                                  // 35 bytes
      {"kein base64!", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto parsed = sign::ParsePublic(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed.value.size(), 32u);
    } else {
      EXPECT_EQ(parsed.err.text(), "ungültiger öffentlicher Schlüssel") << c.text;
    }
  }
}

TEST(Sign, VerifyAcceptsOnlyTheSignatureOfTheExactBytesUnderTheKey) {
  testenv::TempDir dir;
  testenv::NewEd25519Key(dir.sub("a.pem"));
  testenv::NewEd25519Key(dir.sub("b.pem"));
  auto key = sign::ParsePublic(testenv::PublicKeyOf(dir.sub("a.pem")));
  ASSERT_TRUE(key.ok());
  const std::string message = "{\"name\":\"kovra\",\"level\":33}";
  const std::string sig = testenv::SignEd25519(dir.sub("a.pem"), message);
  std::string changed = message;
  // Index 10 is the "o" of "kovra"; flipping its lowest bit makes it "n", so the length stays the
  // same and one bit alone has to spoil the signature.
  changed[10] ^= 1;
  std::string raw;
  // The raw signature is needed so that the 63-byte row is valid Base64 and fails for its length,
  // not its encoding.
  ASSERT_TRUE(base::Base64Decode(sig, raw));
  struct Case {
    const char* what;
    std::string message, signature;
    bool ok;
  } cases[] = {
      {"signed", message, sig, true},
      {"trailing newline", message, sig + "\n", true},
      {"wrapped like base64 writes it", message, sig.substr(0, 76) + "\n" + sig.substr(76) + "\n", true},
      {"one byte of the message changed", changed, sig, false},
      {"other key", message, testenv::SignEd25519(dir.sub("b.pem"), message), false},
      {"63 bytes", message, base::Base64Encode(raw.substr(0, 63)), false},
      {"no base64", message, "nicht-base64", false},
      {"empty", message, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sign::Verify(key.value, c.message, c.signature), c.ok) << c.what;
  EXPECT_FALSE(sign::Verify(key.value.substr(0, 31), message, sig)) << "short key";
}

}  // namespace
