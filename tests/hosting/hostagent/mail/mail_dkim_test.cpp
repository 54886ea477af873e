// DKIM keys: the record value from rspamadm's record file, a key made once
// and then only read, and the action's checks and test-mode sample.
#include "hosting/hostagent/mail/mail_dkim.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/json.h"
#include "base/process.h"
#include "hosting/hostagent/hostagent_env.h"
#include "hosting/hostagent/init.h"
#include "support/testenv.h"

namespace hostagent {
namespace {

const char* const kRecord =
    "mail._domainkey IN TXT ( \"v=DKIM1; k=rsa; \"\n"
    "\t\"p=MIIBIjANBgkq\"\n"
    "\t\"hkiG9w0BAQEFAAOC\"\n"
    ") ; \n";

TEST(MailDKIMRecord, QuotedPiecesJoinedInOrder) {
  EXPECT_EQ(joinQuoted(kRecord), "v=DKIM1; k=rsa; p=MIIBIjANBgkqhkiG9w0BAQEFAAOC");
  EXPECT_EQ(joinQuoted("no quotes"), "");
  EXPECT_EQ(joinQuoted("\"a\" x \"b"), "a") << "an unclosed quote adds nothing";
}

TEST(MailDKIMKey, AnExistingKeyIsOnlyRead) {
  testenv::TempDir dir;
  testenv::WriteText(dir.sub("example.de.mail.key"), "privat\n", 0640);
  testenv::WriteText(dir.sub("example.de.mail.key.txt"), kRecord, 0640);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.sub("nothing-here").c_str(), 1);  // rspamadm cannot run
  auto value = dkimKey("example.de", dir.path());
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(value.err) << value.err.text();
  EXPECT_EQ(value.value, "v=DKIM1; k=rsa; p=MIIBIjANBgkqhkiG9w0BAQEFAAOC");

  testenv::WriteText(dir.sub("other.de.mail.key"), "privat\n", 0640);
  EXPECT_TRUE(dkimKey("other.de", dir.path()).err) << "a key without its record file";
}

TEST(MailDKIMKey, MadeByRspamadmOnce) {
  if (base::LookPath("rspamadm").empty()) GTEST_SKIP() << "rspamadm is not installed";
  testenv::TempDir dir;
  auto first = dkimKey("example.de", dir.path());
  ASSERT_FALSE(first.err) << first.err.text();
  EXPECT_EQ(first.value.rfind("v=DKIM1; k=rsa; p=", 0), 0u) << first.value;
  EXPECT_GT(first.value.size(), 350u) << "a 2048-bit key";
  EXPECT_EQ(first.value.find('"'), std::string::npos);
  for (const char* f : {"example.de.mail.key", "example.de.mail.key.txt"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.sub(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
  }
  const std::string key = testenv::ReadText(dir.sub("example.de.mail.key"));
  auto second = dkimKey("example.de", dir.path());
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.value, first.value);
  EXPECT_EQ(testenv::ReadText(dir.sub("example.de.mail.key")), key) << "the key is not made again";
}

TEST(MailDKIMKey, FailureOfRspamadmIsReported) {
  testenv::TempDir dir;
  auto r = dkimKey("example.de", dir.sub("missing/folder"));
  if (base::LookPath("rspamadm").empty()) {
    EXPECT_EQ(r.err.text().rfind("DKIM-Schlüssel: ", 0), 0u) << r.err.text();
    return;
  }
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text().rfind("DKIM-Schlüssel: rspamadm: ", 0), 0u) << r.err.text();
}

class MailDKIMAction : public hostagent_test::TestMode {
 protected:
  void SetUp() override {
    TestMode::SetUp();
    Init();
  }
};

TEST_F(MailDKIMAction, SampleValueAndInvalidDomains) {
  const agent::Handler* h = agent::Lookup("mail.dkim");
  ASSERT_TRUE(h);
  auto r = agent::safeCall(*h, base::json::Raw(R"({"domain": "example.de"})"));
  ASSERT_FALSE(r.err) << r.err.text();
  struct Reply {
    std::string Selector, Value;
    static constexpr auto jsonFields() {
      return std::tuple{base::json::field("selector", &Reply::Selector), base::json::field("value", &Reply::Value)};
    }
  } got;
  ASSERT_FALSE(base::json::Unmarshal(r.value.text, got));
  EXPECT_EQ(got.Selector, "mail");
  EXPECT_EQ(got.Value.size(), 71u);
  EXPECT_EQ(got.Value.rfind("v=DKIM1; k=rsa; p=", 0), 0u);
  EXPECT_EQ(got.Value.substr(got.Value.size() - 9), "testmodus");
  for (const char* bad : {R"({"domain": "../x.de"})", R"({"domain": "Example.de"})", R"({"domain": ""})", "{}"}) {
    EXPECT_EQ(agent::safeCall(*h, base::json::Raw(bad)).err.text(), "ungültige Domain") << bad;
  }
  EXPECT_EQ(agent::safeCall(*h, base::json::Raw(R"({"domain": 1})")).err.text(), "ungültige Parameter");
}

}  // namespace
}  // namespace hostagent
