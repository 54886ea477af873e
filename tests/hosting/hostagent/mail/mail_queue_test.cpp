// The queue as `postqueue -j` prints it and the queue's operations.
#include "hosting/hostagent/mail/mail_queue.h"

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/json.h"
#include "hosting/hostagent/hostagent_env.h"
#include "hosting/hostagent/init.h"
#include "hosting/hostagent/mail/mail_test_log.h"

namespace hostagent {
namespace {

// Literal queue text goes through parseQueue, single ids go through ValidQueueID, and the
// registered handlers are then called by name with JSON parameters. The fixture switches test mode
// on before it runs Init, and agent::Lookup relies on that Init to find the handlers. Commands
// show up as "[test]" lines on stderr, which mail_test::capture collects, so the action test can
// compare what would have run. The last test decodes the sample replies of the queue and the log.
TEST(MailQueueParse, OneItemPerDecodedLine) {
  const std::string out =
      R"({"queue_name": "deferred", "queue_id": "4Xyz12AbC", "arrival_time": 1765880000, "message_size": 2310, )"
      R"("forced_expire": false, "sender": "a@example.de", "recipients": [{"address": "b@example.org", )"
      R"("delay_reason": "connect to mx.example.org[203.0.113.5]:25: Connection timed out"}, )"
      R"({"address": "c@example.org"}]})"
      "\n"
      "postqueue: warning: something\n"
      R"({"queue_name": "hold", "queue_id": "4Q2", "arrival_time": 1765880100, "message_size": 10, "sender": "", )"
      R"("recipients": [{"address": "d@example.org", "delay_reason": "eins"}, {"address": "e@example.org", )"
      R"("delay_reason": ""}, {"address": "f@example.org", "delay_reason": "zwei"}]})"
      "\n";
  // The text has three lines, but the postqueue warning between the two objects does not decode
  // and is skipped, which leaves two items.
  const std::vector<QueueItem> items = parseQueue(out);
  ASSERT_EQ(items.size(), 2u);
  // Recipients are reduced to their addresses. The reason comes from the first recipient because
  // the second has none, and forced_expire does not appear in the output.
  EXPECT_EQ(base::json::Marshal(items[0]),
            R"({"id":"4Xyz12AbC","arrival":1765880000,"size":2310,"sender":"a@example.de",)"
            R"("recipients":["b@example.org","c@example.org"],)"
            R"("reason":"connect to mx.example.org[203.0.113.5]:25: Connection timed out","queue":"deferred"})");
  EXPECT_EQ(items[1].Reason, "zwei") << "the last reason that is not empty";
  EXPECT_EQ(items[1].Queue, "hold");
  EXPECT_TRUE(parseQueue("").empty());
  // An empty queue is written as a JSON array, not as null.
  EXPECT_EQ(base::json::Marshal(std::vector<QueueItem>{}), "[]");
}

TEST(MailQueueID, PostfixIdsOrAll) {
  // Apart from the word ALL, the accepted lengths run from 6 characters (ABCDEF) to 20 (the last
  // id).
  for (const char* ok : {"ALL", "4Xyz12AbC", "ABCDEF", "4dWgGz1Bq7zJ8lk9mP3r"}) EXPECT_TRUE(ValidQueueID(ok)) << ok;
  // These fall just outside the rule: 5 and 21 characters, lower-case "all", and a good id with a
  // space, a hyphen or a trailing newline, so the whole string has to match.
  for (const char* bad : {"", "all", "ABCDE", "4Xyz 12AbC", "4Xyz-12AbC", "4Xyz12AbC\n", "4dWgGz1Bq7zJ8lk9mP3rX",
                          "../x12345"}) {
    EXPECT_FALSE(ValidQueueID(bad)) << bad;
  }
}

class MailQueueAction : public hostagent_test::TestMode {
 protected:
  void SetUp() override {
    TestMode::SetUp();
    Init();
  }
};

TEST_F(MailQueueAction, OperationsRunTheirCommand) {
  const agent::Handler* h = agent::Lookup("mail.queue.action");
  ASSERT_TRUE(h);
  struct Case {
    std::string params, error, command;
  };
  // An id such as "-d" would reach postsuper as an option, so it is refused like a malformed one.
  // An op of the wrong JSON type is a parameter error, while an unknown op name has its own
  // message.
  for (const Case& c : std::vector<Case>{
           {R"({"op": "flush"})", "", "postqueue -f"},
           {R"({"op": "delete", "id": "ALL"})", "", "postsuper -d ALL"},
           {R"({"op": "delete", "id": "4Xyz12AbC"})", "", "postsuper -d 4Xyz12AbC"},
           {R"({"op": "delete", "id": "4Xyz 12AbC"})", "ungültige ID", ""},
           {R"({"op": "delete", "id": "-d"})", "ungültige ID", ""},
           {R"({"op": "requeue", "id": "ALL"})", "unbekannte Aktion", ""},
           {R"({"op": 3})", "ungültige Parameter", ""},
       }) {
    base::Result<base::json::Raw> r;
    // capture returns only the log and the command lines, so the handler's result leaves the
    // lambda through r.
    auto ran = mail_test::capture([&](agent::Writer&) { r = agent::safeCall(*h, base::json::Raw(c.params)); });
    EXPECT_EQ(r.err.text(), c.error) << c.params;
    if (c.error.empty()) {
      EXPECT_EQ(r.value.text, R"({"ok":true})");
      // The whole list is compared, so a second command would fail the case as well.
      EXPECT_EQ(ran.lines, std::vector<std::string>{c.command}) << c.params;
    } else {
      // A refusal has to come before any command is run.
      EXPECT_TRUE(ran.lines.empty()) << c.params;
    }
  }
}

TEST_F(MailQueueAction, SampleQueueAndLog) {
  const agent::Handler* queue = agent::Lookup("mail.queue");
  const agent::Handler* log = agent::Lookup("mail.log");
  ASSERT_TRUE(queue && log);
  auto q = agent::safeCall(*queue, base::json::Raw());
  ASSERT_FALSE(q.err);
  std::vector<QueueItem> items;
  ASSERT_FALSE(base::json::Unmarshal(q.value.text, items)) << q.value.text;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ID, "4Xyz12AbC");
  EXPECT_EQ(items[0].Size, 2310);
  EXPECT_EQ(items[0].Queue, "deferred");
  // The sample's arrival is relative to the current time, 2400 seconds (40 minutes) back. The 5
  // seconds of tolerance cover the time between the call and this check.
  EXPECT_NEAR(static_cast<double>(base::Time::Now().Unix() - items[0].Arrival), 2400.0, 5.0);
  EXPECT_NE(items[0].Reason.find("203.0.113.5]:25"), std::string::npos);

  auto l = agent::safeCall(*log, base::json::Raw());
  ASSERT_FALSE(l.err);
  struct Reply {
    std::string Log;
    static constexpr auto jsonFields() { return std::tuple{base::json::field("log", &Reply::Log)}; }
  } got;
  ASSERT_FALSE(base::json::Unmarshal(l.value.text, got));
  EXPECT_EQ(base::Split(got.Log, "\n").size(), 3u) << got.Log;
  EXPECT_NE(got.Log.find("connect from unknown[203.0.113.7]"), std::string::npos);
  EXPECT_NE(got.Log.find("554 5.7.1"), std::string::npos);
  EXPECT_NE(got.Log.find("Relay access denied"), std::string::npos);
}

}  // namespace
}  // namespace hostagent
