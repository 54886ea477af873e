// Mailbox password hashes in Dovecot's SSHA512 scheme.
#include "hosting/hostweb/mail/mail_password.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "hosting/hostagent/mail/mail_config.h"

namespace {

// Made by Dovecot itself (doveadm pw -s SSHA512 -p Geheim123): the digest
// comes first, the salt after it.
constexpr const char* kDovecotHash =
    "{SSHA512}I/mfwvdtNqDQgwmVTPFlzJTrLiJpol85TtfCQt419l2wkUV7/mNFC0ufe/PloCgMA6Sy2of8DA90rHIYZouhML6TS4s=";

TEST(MailPassword, SameHashAsDovecotForItsSalt) {
  std::string raw;
  ASSERT_TRUE(base::Base64Decode(std::string(kDovecotHash).substr(9), raw));
  ASSERT_GT(raw.size(), 64u);  // doveadm takes a shorter salt than ours
  const std::string salt = raw.substr(64);
  EXPECT_EQ(hostweb::hashMailPasswordWithSalt("Geheim123", salt), kDovecotHash);
  EXPECT_NE(hostweb::hashMailPasswordWithSalt("Geheim124", salt), kDovecotHash);
}

TEST(MailPassword, NewSaltEveryTimeAndAlwaysAValidStoredHash) {
  const std::string a = hostweb::HashMailPassword("Geheim123"), b = hostweb::HashMailPassword("Geheim123");
  EXPECT_NE(a, b);
  for (const std::string& h : {a, b, hostweb::HashMailPassword(""), hostweb::HashMailPassword("äöü €")}) {
    EXPECT_EQ(h.size(), 117u) << h;
    EXPECT_TRUE(hostagent::ValidMailHash(h)) << h;
  }
}

}  // namespace
