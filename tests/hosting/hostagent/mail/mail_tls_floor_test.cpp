// The TLS floor read as Postfix and Dovecot read their settings: which
// lists an administrator may have set are kept, and what a lower one is
// raised to. Whether the servers then really refuse TLS 1.2 is the system
// suite's to show.
#include "hosting/hostagent/mail/mail_tls_floor.h"

#include <gtest/gtest.h>

#include "hosting/hostagent/mail/postconf_read.h"

namespace hostagent {
namespace {

TEST(MailTLSFloor, PostfixListsAtOrAboveTheFloorAreKept) {
  const char* kept[] = {
      "!SSLv2,!SSLv3,!TLSv1,!TLSv1.1",
      "!SSLv2,!SSLv3,!TLSv1,!TLSv1.1,!TLSv1.2",  // TLS 1.3 only
      "!SSLv2, !SSLv3, !TLSv1, !TLSv1.1, !TLSv1.2",
      "!SSLv2:!SSLv3:!TLSv1:!TLSv1.1:!TLSv1.2",
      "!SSLv2 !SSLv3 !TLSv1 !TLSv1.1",
      ">=TLSv1.2",
      ">=TLSv1.3",
      ">=0304",
      ">=tlsv1.3",  // Postfix takes the names in any case
      "TLSv1.3",    // only the versions named
      "TLSv1.2 TLSv1.3",
      "!TLSv1,!TLSv1.1",  // SSL 2 and 3 left in, but no TLS library here speaks them
      ">=TLSv1.2 <=TLSv1.2",
      ">=ffffffff",  // above every version: nothing below the floor either
  };
  for (const char* list : kept) {
    EXPECT_TRUE(postfixTLSAtFloor(list)) << list;
    EXPECT_EQ(raisePostfixTLS(list), list);
  }
}

TEST(MailTLSFloor, LowerOrUnreadableListsAreRaisedKeepingWhatElseTheySay) {
  const struct {
    const char* list;
    const char* raised;
  } cases[] = {
      {"", kPostfixTLSFloor},  // every version
      {">=TLSv1", kPostfixTLSFloor},  // Postfix's own default
      {"!SSLv2, !SSLv3", kPostfixTLSFloor},
      {"!SSLv2,!SSLv3,!TLSv1", kPostfixTLSFloor},
      {">=0301", kPostfixTLSFloor},
      {"TLSv1", kPostfixTLSFloor},  // nothing of it is left
      {">=TLSv1.1 <=TLSv1.2", ">=TLSv1.1 <=TLSv1.2,!TLSv1.1"},  // the ceiling stays
      {"TLSv1 TLSv1.3,", "TLSv1 TLSv1.3,!TLSv1"},
      {"!SSLv2,!SSLv3,!TLSv1.3", "!SSLv2,!SSLv3,!TLSv1.3,!TLSv1,!TLSv1.1"},
      {"!TLSv9", kPostfixTLSFloor},  // Postfix cannot read it and turns TLS off
      {">=TLSv9", kPostfixTLSFloor},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(postfixTLSAtFloor(c.list)) << c.list;
    EXPECT_EQ(raisePostfixTLS(c.list), c.raised) << c.list;
    EXPECT_TRUE(postfixTLSAtFloor(raisePostfixTLS(c.list))) << c.list;
  }
}

TEST(MailTLSFloor, InstallationSettingsKeepAStricterListAndRaiseALowerOne) {
  const std::vector<std::string> settings = {"myhostname=mail.example.de",
                                             std::string(kPostfixOpportunisticTLS) + "=" + kPostfixTLSFloor,
                                             std::string(kPostfixMandatoryTLS) + "=" + kPostfixTLSFloor};
  // What a fresh Postfix has; nothing known (test mode).
  EXPECT_EQ(keepStricterTLS(settings, {{kPostfixOpportunisticTLS, ">=TLSv1"}, {kPostfixMandatoryTLS, ">=TLSv1"}}),
            settings);
  EXPECT_EQ(keepStricterTLS(settings, {}), settings);
  EXPECT_EQ(keepStricterTLS(settings, {{kPostfixOpportunisticTLS, ">=TLSv1.1 <=TLSv1.2"},
                                       {kPostfixMandatoryTLS, ">=TLSv1.3"}}),
            (std::vector<std::string>{"myhostname=mail.example.de",
                                      std::string(kPostfixOpportunisticTLS) + "=>=TLSv1.1 <=TLSv1.2,!TLSv1.1"}));
}

TEST(MailTLSFloor, DovecotKeepsAStricterMinimum) {
  const struct {
    const char* now;
    const char* written;
  } cases[] = {
      {"TLSv1.3\n", "TLSv1.3"}, {"LATEST", "LATEST"}, {"TLSv1.2", "TLSv1.2"}, {"TLSv1", "TLSv1.2"},
      {"ANY", "TLSv1.2"},       {"", "TLSv1.2"},       {"SSLv3", "TLSv1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(dovecotMinProtocol(c.now), c.written) << c.now;
}

TEST(MailTLSFloor, PostconfOutputIsReadByName) {
  const auto got = parsePostconf(
      "postconf: warning: /etc/postfix/main.cf: undefined parameter: virtual_x\n"
      "smtpd_tls_mandatory_protocols = !SSLv2, !SSLv3, !TLSv1, !TLSv1.1, !TLSv1.2\n"
      "smtpd_tls_protocols =\n"
      "message_size_limit = 10240000\n");
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"message_size_limit", "10240000"},
                     {"smtpd_tls_mandatory_protocols", "!SSLv2, !SSLv3, !TLSv1, !TLSv1.1, !TLSv1.2"},
                     {"smtpd_tls_protocols", ""},
                 }));
}

}  // namespace
}  // namespace hostagent
