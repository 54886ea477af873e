// DKIM keys: the record value from rspamadm's record file, a key made once
// and then only read, and the action's checks and test-mode sample.
#include "hosting/hostagent/mail/mail_dkim.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/json.h"
#include "base/text.h"
#include "hosting/hostagent/hostagent_env.h"
#include "hosting/hostagent/init.h"
#include "support/testenv.h"

namespace hostagent {
namespace {

// Tests how dkimKey() gets the DNS value for a domain: it reads a key's record file if there is
// one, and otherwise runs rspamadm and keeps the result. joinQuoted() turns the record file into
// the plain value by joining its quoted pieces. A shell script placed first on PATH plays
// rspamadm, so creation, failure and the number of runs can be checked without the real program.
// The action is tried in test mode, where it answers with a sample value.
const char* const kRecord =
    "mail._domainkey IN TXT ( \"v=DKIM1; k=rsa; \"\n"
    "\t\"p=MIIBIjANBgkq\"\n"
    "\t\"hkiG9w0BAQEFAAOC\"\n"
    ") ; \n";

TEST(MailDKIMRecord, QuotedPiecesJoinedInOrder) {
  // The text between the quotes is taken as it is and nothing is put in between: the blank after
  // "k=rsa;" comes from the first piece, and the two halves of the key meet without a gap.
  EXPECT_EQ(joinQuoted(kRecord), "v=DKIM1; k=rsa; p=MIIBIjANBgkqhkiG9w0BAQEFAAOC");
  EXPECT_EQ(joinQuoted("no quotes"), "");
  EXPECT_EQ(joinQuoted("\"a\" x \"b"), "a") << "an unclosed quote adds nothing";
}

TEST(MailDKIMKey, AnExistingKeyIsOnlyRead) {
  testenv::TempDir dir;
  testenv::WriteText(dir.sub("example.de.mail.key"), "privat\n", 0640);
  testenv::WriteText(dir.sub("example.de.mail.key.txt"), kRecord, 0640);
  // getenv() returns null for an unset variable, from which no std::string may be built, so an
  // empty text stands in.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.sub("nothing-here").c_str(), 1);  // rspamadm cannot run
  auto value = dkimKey("example.de", dir.path());
  ::setenv("PATH", path.c_str(), 1);
  // PATH is back in place before this check, because a failed ASSERT leaves the test at once and
  // would hand the broken PATH to later tests.
  ASSERT_FALSE(value.err) << value.err.text();
  EXPECT_EQ(value.value, "v=DKIM1; k=rsa; p=MIIBIjANBgkqhkiG9w0BAQEFAAOC");

  testenv::WriteText(dir.sub("other.de.mail.key"), "privat\n", 0640);
  EXPECT_TRUE(dkimKey("other.de", dir.path()).err) << "a key without its record file";
}

// A stand-in rspamadm on PATH: it counts its runs, writes the key file it
// is given after -k and prints the record, or fails when told to.
class MailDKIMStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script notes its run before it looks at FAIL_KEYGEN, so failed runs count as well. It
    // stores the key itself but only prints the record, as the caller has to save that.
    testenv::WriteText(bin.sub("rspamadm"),
                       "#!/bin/sh\n"
                       "echo run >> \"" + bin.sub("runs") + "\"\n"
                       "[ -n \"$FAIL_KEYGEN\" ] && { echo 'cannot load config' >&2; exit 1; }\n"
                       "while [ $# -gt 0 ]; do [ \"$1\" = -k ] && key=$2; shift; done\n"
                       "echo secret > \"$key\"\n"
                       "printf 'mail._domainkey IN TXT ( \"v=DKIM1; k=rsa; \"\\n\\t\"p=QUJD\"\\n) ;\\n'\n",
                       0755);
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("FAIL_KEYGEN");
  }
  // Each run adds "run" and a line feed, and splitting leaves an empty piece after the last one:
  // one run gives two pieces, less one is 1.
  size_t runs() { return base::Split(testenv::ReadText(bin.sub("runs")), "\n").size() - 1; }
  testenv::TempDir bin, keys;
  std::string oldPath;
};

TEST_F(MailDKIMStandIn, KeyIsMadeOnceAndKeptPrivate) {
  auto first = dkimKey("example.de", keys.path());
  ASSERT_FALSE(first.err) << first.err.text();
  EXPECT_EQ(first.value, "v=DKIM1; k=rsa; p=QUJD");
  for (const char* f : {"example.de.mail.key", "example.de.mail.key.txt"}) {
    struct stat st;
    ASSERT_EQ(::stat(keys.sub(f).c_str(), &st), 0) << f;
    // The script sets no mode itself, so keeping both files from other users is up to the caller.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
  }
  auto second = dkimKey("example.de", keys.path());
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.value, first.value);
  EXPECT_EQ(runs(), 1u) << "the second request only reads";
}

// The program's error output becomes part of the message, without its final line feed. No record
// file may remain, since a later call would read it as a finished one.
TEST_F(MailDKIMStandIn, FailureOfRspamadmIsReported) {
  ::setenv("FAIL_KEYGEN", "1", 1);
  auto r = dkimKey("example.de", keys.path());
  EXPECT_EQ(r.err.text(), "DKIM-Schlüssel: rspamadm: cannot load config");
  struct stat st;
  EXPECT_NE(::stat(keys.sub("example.de.mail.key.txt").c_str(), &st), 0);
}

class MailDKIMAction : public hostagent_test::TestMode {
 protected:
  void SetUp() override {
    TestMode::SetUp();
    Init();
  }
};

// The reply carries a selector and a value shaped like a real record, so a caller can handle it
// the same way.
TEST_F(MailDKIMAction, SampleValueAndInvalidDomains) {
  const agent::Handler* h = agent::Lookup("mail.dkim");
  ASSERT_TRUE(h);
  auto r = agent::safeCall(*h, base::json::Raw(R"({"domain": "example.de"})"));
  ASSERT_FALSE(r.err) << r.err.text();
  struct Reply {
    std::string Selector, Value;
    // Marshalling and parsing find the JSON keys through this function; the members' own names are
    // not used.
    static constexpr auto jsonFields() {
      return std::tuple{base::json::field("selector", &Reply::Selector), base::json::field("value", &Reply::Value)};
    }
  } got;
  ASSERT_FALSE(base::json::Unmarshal(r.value.text, got));
  EXPECT_EQ(got.Selector, "mail");
  // The 71 characters are 18 for "v=DKIM1; k=rsa; p=", 44 of filling and 9 for "testmodus".
  EXPECT_EQ(got.Value.size(), 71u);
  EXPECT_EQ(got.Value.rfind("v=DKIM1; k=rsa; p=", 0), 0u);
  EXPECT_EQ(got.Value.substr(got.Value.size() - 9), "testmodus");
  // The domain becomes part of the key's file name, so "../x.de" must not get through. Capital
  // letters are refused rather than lowered, and a missing member counts as an empty domain.
  for (const char* bad : {R"({"domain": "../x.de"})", R"({"domain": "Example.de"})", R"({"domain": ""})", "{}"}) {
    EXPECT_EQ(agent::safeCall(*h, base::json::Raw(bad)).err.text(), "ungültige Domain") << bad;
  }
  EXPECT_EQ(agent::safeCall(*h, base::json::Raw(R"({"domain": 1})")).err.text(), "ungültige Parameter");
}

}  // namespace
}  // namespace hostagent
