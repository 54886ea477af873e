// Mailbox usage and purge in a throw-away mail store: sizes of the regular
// files, links neither counted nor followed, invalid addresses left out or
// refused.
#include "hosting/hostagent/mail/mail_usage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/files.h"
#include "base/json.h"
#include "hosting/hostagent/hostagent_env.h"
#include "hosting/hostagent/init.h"
#include "support/testenv.h"

namespace hostagent {
namespace {

// Real files and links are laid out in one temporary directory that serves as the mail store, and
// a second one outside it holds the link targets. The tests then measure or purge mailboxes by
// address and check that nothing behind a link was counted or deleted. The handler tests at the
// end pass no store path and look only at replies and error texts.
class MailStore : public ::testing::Test {
 protected:
  // Errors from MkdirAll convert to true, hence ASSERT_FALSE. A failed assertion leaves only this
  // helper, not the test that called it.
  void put(const std::string& rel, size_t bytes) {
    ASSERT_FALSE(base::MkdirAll(base::Dir(store.sub(rel)), 0700));
    testenv::WriteText(store.sub(rel), std::string(bytes, 'x'));
  }
  testenv::TempDir store, elsewhere;
};

TEST_F(MailStore, UsageCountsRegularFilesOnly) {
  put("example.de/anna/Maildir/cur/1", 1000);
  put("example.de/anna/Maildir/new/2", 234);
  put("example.de/anna/sieve/panel.sieve", 6);
  // This file is far larger than the mailbox, so following either link to it would show at once in
  // the total.
  testenv::WriteText(elsewhere.sub("big"), std::string(100000, 'y'));
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), store.sub("example.de/anna/Maildir/link").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.sub("big").c_str(), store.sub("example.de/anna/big").c_str()), 0);
  ASSERT_FALSE(base::MkdirAll(store.sub("other.de"), 0700));
  // Here the mailbox folder itself is the link, and bert is still expected with 0 bytes.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), store.sub("other.de/bert").c_str()), 0);

  const auto usage = mailUsage({"anna@example.de", "anna@example.de", "neu@example.de", "Anna@example.de",
                                "bert@other.de", "..@example.de", "kein-at"},
                               store.path());
  EXPECT_EQ(usage, (std::map<std::string, int64_t>{
                       {"anna@example.de", 1240}, {"neu@example.de", 0}, {"bert@other.de", 0}, {"..@example.de", 0}}));
}

TEST_F(MailStore, PurgeDeletesTheMailboxButNothingThroughLinks) {
  put("example.de/anna/Maildir/cur/1", 10);
  put("example.de/bert/Maildir/cur/1", 10);
  testenv::WriteText(elsewhere.sub("keep"), "bleibt");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), store.sub("example.de/anna/Maildir/link").c_str()), 0);
  ASSERT_FALSE(purgeMailbox("anna@example.de", store.path()));
  struct stat st;
  // lstat does not follow links, so it would also notice a dangling link left at this path.
  EXPECT_NE(::lstat(store.sub("example.de/anna").c_str(), &st), 0);
  EXPECT_EQ(testenv::ReadText(elsewhere.sub("keep")), "bleibt");
  EXPECT_EQ(::lstat(store.sub("example.de/bert/Maildir/cur/1").c_str(), &st), 0);
  EXPECT_FALSE(purgeMailbox("anna@example.de", store.path())) << "already gone";

  // A domain folder that is a link is not entered.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), store.sub("other.de").c_str()), 0);
  // The folder exists behind the link, so entering other.de would find something to delete. The
  // call has to fail and leave it in place.
  ASSERT_FALSE(base::MkdirAll(elsewhere.sub("carl"), 0700));
  EXPECT_TRUE(purgeMailbox("carl@other.de", store.path()));
  EXPECT_EQ(::lstat(elsewhere.sub("carl").c_str(), &st), 0);

  for (const char* bad : {"a@b", "Anna@example.de", ".x@example.de", "..@example.de", "anna@example", "anna"}) {
    EXPECT_EQ(purgeMailbox(bad, store.path()).text(), "ungültige Adresse") << bad;
  }
}

class MailUsageAction : public hostagent_test::TestMode {
 protected:
  void SetUp() override {
    TestMode::SetUp();
    Init();
  }
};

TEST_F(MailUsageAction, RepliesAndRefusals) {
  const agent::Handler* usage = agent::Lookup("mail.usage");
  const agent::Handler* purge = agent::Lookup("mail.purge");
  ASSERT_TRUE(usage && purge);
  auto u = agent::safeCall(*usage, base::json::Raw(R"({"boxes": ["nie-da@example.invalid", "A@x.de"]})"));
  ASSERT_FALSE(u.err);
  EXPECT_EQ(u.value.text, R"({"nie-da@example.invalid":0})");
  auto garbled = agent::safeCall(*usage, base::json::Raw("[1"));
  ASSERT_FALSE(garbled.err) << "decode failures are ignored";
  EXPECT_EQ(garbled.value.text, "{}");

  auto ok = agent::safeCall(*purge, base::json::Raw(R"({"address": "anna@example.de"})"));
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.value.text, R"({"ok":true})");
  // A string that is no valid address and a value that is no string at all give different errors.
  EXPECT_EQ(agent::safeCall(*purge, base::json::Raw(R"({"address": "a@b"})")).err.text(), "ungültige Adresse");
  EXPECT_EQ(agent::safeCall(*purge, base::json::Raw(R"({"address": []})")).err.text(), "ungültige Parameter");
}

}  // namespace
}  // namespace hostagent
