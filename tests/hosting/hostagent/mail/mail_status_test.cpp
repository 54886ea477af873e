// mail.status: the services map and the antivirus flag from what systemctl
// prints, the sample status of test mode, and a host name that is no
// domain name never reaching the certificate store.
#include "hosting/hostagent/mail/mail_status.h"

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/json.h"
#include "base/text.h"
#include "base/times.h"
#include "hosting/hostagent/hostagent_env.h"
#include "hosting/hostagent/init.h"
#include "support/testenv.h"

namespace hostagent {
namespace {

// The status is checked at three levels: fillServices with literal systemctl output, the
// mail.status handler in test mode, and mailStatus itself against a fake systemctl placed first in
// PATH. Environment variables steer the last two, PANEL_TEST_MAIL for the sample and
// FAKE_SYSTEMCTL_ACTIVE for the fake, and they are removed again so that later tests start without
// them.
TEST(MailStatusServices, ClamAVIsLeftOutUnlessItRunsOrFailed) {
  struct Case {
    std::string clamav;  // what systemctl printed for clamav-daemon
    size_t entries;
    bool antivirus;
  };
  // Empty output and "inactive" both leave clamav-daemon out, so the four other units remain. Any
  // other state here adds a fifth entry, but only "active" sets the antivirus flag.
  for (const Case& c : std::vector<Case>{{"", 4, false},
                                         {"inactive\n", 4, false},
                                         {"failed\n", 5, false},
                                         {"activating\n", 5, false},
                                         {"active\n", 5, true}}) {
    MailStatus s;
    fillServices(s, {{"postfix", "active\n"},
                     {"dovecot", "failed\n"},
                     {"rspamd", "inactive\n"},
                     {"redis-server", ""},
                     {"clamav-daemon", c.clamav}});
    // The size is checked before the lookups below because operator[] would insert a missing unit
    // and change the count.
    EXPECT_EQ(s.Services.size(), c.entries) << c.clamav;
    EXPECT_EQ(s.Antivirus, c.antivirus) << c.clamav;
    EXPECT_EQ(s.Services["dovecot"], "failed");
    EXPECT_EQ(s.Services["redis-server"], "") << "another unit's state is kept as printed, even empty";
    if (c.entries == 5) {
      EXPECT_EQ(s.Services["clamav-daemon"], std::string(base::TrimSpace(c.clamav)));
    }
  }
}

class MailStatusAction : public hostagent_test::TestMode {
 protected:
  void SetUp() override {
    TestMode::SetUp();
    Init();
  }
  void TearDown() override {
    ::unsetenv("PANEL_TEST_MAIL");
    TestMode::TearDown();
  }
  // The function returns a value, so the fatal ASSERT macros cannot be used here. Failures are
  // recorded and the caller goes on with the status as it stands.
  MailStatus ask(const std::string& params) {
    const agent::Handler* h = agent::Lookup("mail.status");
    MailStatus s;
    if (!h) {
      ADD_FAILURE() << "mail.status not registered";
      return s;
    }
    auto r = agent::safeCall(*h, base::json::Raw(params));
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_FALSE(base::json::Unmarshal(r.value.text, s)) << r.value.text;
    return s;
  }
};

TEST_F(MailStatusAction, SampleFollowsTheInstalledSwitch) {
  MailStatus off = ask(R"({"hostname": "mail.example.de"})");
  EXPECT_FALSE(off.Installed || off.CertOK || off.Webmail || off.Antivirus);
  // The whole map is compared, so an extra clamav-daemon entry would fail too.
  EXPECT_EQ(off.Services, (std::map<std::string, std::string>{
                              {"postfix", "inactive"}, {"dovecot", "inactive"}, {"rspamd", "inactive"},
                              {"redis-server", "inactive"}}));
  EXPECT_EQ(off.Hostname, "mail.example.de");
  EXPECT_EQ(off.WebmailPort, 8445);

  ::setenv("PANEL_TEST_MAIL", "1", 1);
  MailStatus on = ask("not json");  // decode failures are ignored
  EXPECT_TRUE(on.Installed && on.CertOK && on.Webmail);
  EXPECT_FALSE(on.Antivirus);
  EXPECT_EQ(on.Services.at("postfix"), "active");
  EXPECT_EQ(on.Services.count("clamav-daemon"), 0u);
  auto until = base::Time::ParseRFC3339(on.CertUntil);
  ASSERT_FALSE(until.err) << on.CertUntil;
  // The division drops the remainder: if one second has passed since an expiry 80 days ahead was
  // computed, 6911999 / 86400 gives 79, hence the two accepted values.
  const int64_t days = (until.value.Unix() - base::Time::Now().Unix()) / 86400;
  EXPECT_TRUE(days == 79 || days == 80) << on.CertUntil;
}

// For real, with the suite's systemctl stand-in: nothing is installed there
// and no certificate is looked up for an empty or a made-up name.
TEST(MailStatusReal, EmptyOrInvalidHostHasNoCertificate) {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (testenv::SourceDir() + "/tests/fakes:" + path).c_str(), 1);
  ::setenv("FAKE_SYSTEMCTL_ACTIVE", "postfix clamav-daemon", 1);
  for (const char* host : {"", "../../../etc/ssl/certs/x", "a@b"}) {
    const MailStatus s = mailStatus(host);
    EXPECT_FALSE(s.CertOK) << host;
    // The name is echoed unchanged even when it is not used for a certificate lookup.
    EXPECT_EQ(s.Hostname, host);
    const std::string json = base::json::Marshal(s);
    // Without a certificate the key is absent from the JSON, not present with an empty value.
    EXPECT_EQ(json.find("cert_until"), std::string::npos) << json;
    EXPECT_EQ(s.Services.at("postfix"), "active");
    EXPECT_EQ(s.Services.at("dovecot"), "inactive");
    EXPECT_TRUE(s.Antivirus);
  }
  ::unsetenv("FAKE_SYSTEMCTL_ACTIVE");
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace hostagent
