// mail.apply: in test mode which tables, files and commands it would write
// and run; for real in a throw-away folder, that unchanged files stay
// untouched and that the vacation scripts come and go with the reply
// without following links in the mail store.
#include "hosting/hostagent/mail/mail_apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/json.h"
#include "base/text.h"
#include "hosting/hostagent/init.h"
#include "hosting/hostagent/mail/mail_render.h"
#include "support/testenv.h"

namespace {

using hostagent::MailBox;
using hostagent::MailConfig;

// Runs the mail.apply action in test mode and reads from its log which files it would write and
// which commands it would run, then tries the writing helpers for real in temporary folders.
// apply() sends a configuration as JSON through the registered handler, captures stderr and
// returns the error together with the "[test]" lines, which the tests compare or search by prefix.
// writeIfChanged() and writeVacationFiles() are called directly and judged by content, mode, inode
// and links on disk. sample() is the valid starting point that the tests vary.
const std::string kHash = "{SSHA512}" + std::string(108, 'Q');

MailConfig sample() {
  MailConfig c;
  c.Hostname = "mail.example.de";
  c.Domains = {"example.de"};
  MailBox anna;
  anna.Address = "anna@example.de";
  anna.Hash = kHash;
  c.Boxes = {anna};
  return c;
}

// The "[test]" lines of the agent's log, in order.
std::vector<std::string> testLines(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(log, "\n")) {
    const size_t at = line.find("[test] ");
    // The 7 is the length of "[test] ". Whatever the log puts before the mark is dropped with it,
    // and lines without the mark are skipped.
    if (at != std::string::npos) out.push_back(line.substr(at + 7));
  }
  return out;
}

// Fixture for the action in test mode. The variable is set before each test and removed after it,
// so the suites further down, which write real files, do not inherit it.
class MailApply : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PANEL_DRYRUN", "1", 1);
    hostagent::Init();
  }
  void TearDown() override { ::unsetenv("PANEL_DRYRUN"); }

  // Takes the same way as a request: the configuration becomes JSON, and the handler parses it
  // again. A missing handler is returned as an error instead of being called through a null
  // pointer.
  std::pair<base::Error, std::vector<std::string>> apply(const MailConfig& c) {
    const agent::Handler* h = agent::Lookup("mail.apply");
    if (!h) return {base::Error("mail.apply nicht registriert"), {}};
    testing::internal::CaptureStderr();
    auto r = agent::safeCall(*h, base::json::Raw(base::json::Marshal(c)));
    const std::string log = testing::internal::GetCapturedStderr();
    // Only a successful call has a reply worth comparing; a failed one is left to the test, which
    // may expect it.
    if (!r.err) {
      EXPECT_EQ(r.value.text, R"({"ok":true})");
    }
    return {r.err, testLines(log)};
  }
};

// Matches at the start of a line only, since rfind() with position 0 tries no later place. A
// prefix is enough for the "schreibe" lines, whose end holds a size that the tests need not know.
bool has(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST_F(MailApply, TablesAreCompiledAndServicesReloadedInOrder) {
  MailConfig c = sample();
  // 25 MB become 25 * 1024 * 1024 = 26214400 bytes in the postconf command expected below.
  c.MaxSizeMB = 25;
  auto [err, lines] = apply(c);
  ASSERT_FALSE(err) << err.text();
  std::vector<std::string> commands;
  for (const auto& l : lines) {
    // Whether a file would be written depends on what the machine already has, so those lines are
    // taken out and the commands alone are compared, complete and in order.
    if (l.rfind("schreibe ", 0) != 0) commands.push_back(l);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{
                          "postmap /etc/postfix/kovra/domains",
                          "postmap /etc/postfix/kovra/mailboxes",
                          "postmap /etc/postfix/kovra/aliases",
                          "postmap /etc/postfix/kovra/senders",
                          "postmap /etc/postfix/kovra/disabled",
                          "postconf smtpd_tls_mandatory_protocols message_size_limit",
                          "postconf -e message_size_limit=26214400",
                          "postconf -e smtpd_tls_mandatory_protocols=!SSLv2,!SSLv3,!TLSv1,!TLSv1.1",
                          "systemctl reload postfix",
                          "systemctl reload dovecot",
                          "systemctl reload-or-restart rspamd",
                      }));
  // No mail server on the test machine: the files are missing and would be written.
  if (::access("/etc/postfix/kovra", F_OK) != 0) {
    EXPECT_TRUE(has(lines, "schreibe /etc/postfix/kovra/domains ("));
    EXPECT_TRUE(has(lines, "schreibe /etc/dovecot/kovra-users ("));
  }
  // Checked apart from Postfix and Dovecot, because a machine may have one of these folders and
  // not the other.
  if (::access("/etc/rspamd/local.d", F_OK) != 0) {
    for (const char* f : {"actions.conf", "greylist.conf", "antivirus.conf", "redis.conf", "dkim_signing.conf"}) {
      EXPECT_TRUE(has(lines, std::string("schreibe /etc/rspamd/local.d/") + f + " (")) << f;
    }
  }
}

// sample() sets no MaxSizeMB. The limit is then not written, but Postfix is still reloaded for its
// tables.
TEST_F(MailApply, NoSizeLimitLeavesPostfixAlone) {
  auto [err, lines] = apply(sample());
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(has(lines, "postconf -e message_size_limit"));
  EXPECT_TRUE(has(lines, "systemctl reload postfix"));
}

// The mailbox lies in a domain that is not in Domains. The empty list of lines shows that the
// check comes before the first command or file.
TEST_F(MailApply, InvalidConfigurationTouchesNothing) {
  MailConfig c = sample();
  c.Boxes[0].Address = "anna@other.de";
  auto [err, lines] = apply(c);
  EXPECT_EQ(err.text(), "ungültige Adresse anna@other.de");
  EXPECT_TRUE(lines.empty()) << base::Join(lines, "\n");

  const agent::Handler* h = agent::Lookup("mail.apply");
  ASSERT_TRUE(h);
  // A number where the list of mailboxes belongs fails while parsing, which has its own text and
  // never reaches the check of addresses.
  EXPECT_EQ(agent::safeCall(*h, base::json::Raw(R"({"boxes": 3})")).err.text(), "ungültige Parameter");
}

TEST(MailWriteIfChanged, WritesOnlyWhatDiffers) {
  testenv::TempDir dir;
  const std::string path = dir.sub("sub/table");
  ASSERT_FALSE(hostagent::writeIfChanged(path, "eins\n", 0640));
  EXPECT_EQ(testenv::ReadText(path), "eins\n");
  struct stat first;
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  // The mask 07777 leaves out the file type that st_mode also carries and keeps the permission
  // bits with setuid, setgid and sticky.
  EXPECT_EQ(first.st_mode & 07777, 0640u);

  ASSERT_FALSE(hostagent::writeIfChanged(path, "eins\n", 0640));
  struct stat same;
  ASSERT_EQ(::stat(path.c_str(), &same), 0);
  // Putting a new file in place of the old one would show as another inode number.
  EXPECT_EQ(same.st_ino, first.st_ino) << "the same content is not written again";

  ASSERT_FALSE(hostagent::writeIfChanged(path, "zwei\n", 0640));
  EXPECT_EQ(testenv::ReadText(path), "zwei\n");
}

// Fixture with an empty mail store, laid out as domain/local part like the real one. The files are
// given to the user running the test, since handing them to someone else would need root.
class MailVacation : public ::testing::Test {
 protected:
  std::string home(const std::string& rel) { return store.sub("example.de/anna/" + rel); }
  base::Error write(const MailConfig& c) { return hostagent::writeVacationFiles(store.path(), c, ::getuid(), ::getgid()); }
  testenv::TempDir store;
};

// Takes one mailbox through three states: reply on, reply off, and reply on again while the
// mailbox is locked. Each write() has to bring the disk into line with the configuration it is
// given, whatever the call before left there.
TEST_F(MailVacation, ScriptAndLinkFollowTheReply) {
  MailConfig c = sample();
  c.Boxes[0].Reply = {true, "Urlaub", "Bin weg", ""};
  ASSERT_FALSE(write(c));
  EXPECT_EQ(testenv::ReadText(home("sieve/panel.sieve")), hostagent::renderSieve(c.Boxes[0]));
  struct stat st;
  ASSERT_EQ(::stat(home("sieve/panel.sieve").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(home("sieve").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  char target[64] = {};
  // readlink() adds no terminating zero. The zeroed buffer and the one byte held back supply it
  // for the string comparison.
  ASSERT_GT(::readlink(home(".dovecot.sieve").c_str(), target, sizeof target - 1), 0);
  // The target is relative to the mailbox's home, so the link holds wherever the store lies.
  EXPECT_STREQ(target, "sieve/panel.sieve");

  // Off: both go; a locked mailbox keeps its script, since every mailbox is done.
  c.Boxes[0].Reply.On = false;
  ASSERT_FALSE(write(c));
  // lstat() looks at the link itself; stat() would also fail for a link left behind without its
  // script and so miss it.
  EXPECT_NE(::lstat(home(".dovecot.sieve").c_str(), &st), 0);
  EXPECT_NE(::lstat(home("sieve/panel.sieve").c_str(), &st), 0);
  c.Boxes[0].Reply.On = true;
  c.Boxes[0].Disabled = true;
  ASSERT_FALSE(write(c));
  EXPECT_EQ(::lstat(home(".dovecot.sieve").c_str(), &st), 0);
  EXPECT_EQ(testenv::ReadText(home("sieve/panel.sieve")), hostagent::renderSieve(c.Boxes[0]));
}

TEST_F(MailVacation, LinksInTheMailStoreAreNotFollowed) {
  testenv::TempDir elsewhere;
  // The domain folder of the first mailbox is itself a link that leads out of the store, while
  // other.de is an ordinary folder.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), store.sub("example.de").c_str()), 0);
  MailConfig c = sample();
  c.Domains.push_back("other.de");
  MailBox bert;
  bert.Address = "bert@other.de";
  bert.Hash = kHash;
  bert.Reply = {true, "Weg", "Weg", ""};
  c.Boxes[0].Reply = bert.Reply;
  c.Boxes.push_back(bert);
  // The refused mailbox makes the whole call return an error, yet the loop goes on: bert comes
  // after anna and still gets his script, as the last line checks.
  EXPECT_TRUE(write(c));
  struct stat st;
  EXPECT_NE(::lstat((elsewhere.path() + "/anna").c_str(), &st), 0) << "nothing is made through the link";
  EXPECT_EQ(testenv::ReadText(store.sub("other.de/bert/sieve/panel.sieve")), hostagent::renderSieve(bert));
}

}  // namespace
