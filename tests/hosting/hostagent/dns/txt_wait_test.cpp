// The hook's wait for its TXT record, against name servers of the test's
// own: the texts a server answers, and when the wait stops.
#include "hosting/hostagent/dns/txt_wait.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "support/dns_zone.h"

namespace {

using namespace std::chrono_literals;
using hostagent::TXTWait;

// Runs a local dnsmasq with known TXT records for each test, so lookups need no network.
class TXTWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so the null zone is never used.
    if (!testenv::DnsZone::available()) GTEST_SKIP() << "dnsmasq is not installed";
    // After the name, each comma starts another string of the same record: "zwei,teile" is one
    // record of two strings, expected back as "zweiteile".
    zone = std::make_unique<testenv::DnsZone>(
        std::vector<std::string>{"example.test,127.0.0.1"}, std::vector<std::string>{"test"},
        std::vector<std::string>{"_acme-challenge.example.test,erster", "_acme-challenge.example.test,zwei,teile",
                                 "_acme-challenge.other.test,anderer"});
    ASSERT_TRUE(zone->running()) << zone->log();
  }

  std::unique_ptr<testenv::DnsZone> zone;
};

TEST_F(TXTWaitTest, TextsOfEachRecordJoined) {
  auto texts = hostagent::lookupTXT(zone->address(), "_acme-challenge.example.test", 3s);
  // A name server may return the records of a name in any order.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"erster", "zweiteile"}));
  EXPECT_TRUE(hostagent::lookupTXT(zone->address(), "_acme-challenge.none.test", 3s).empty());
  // A server that does not answer yields the same empty list as a name without records.
  EXPECT_TRUE(hostagent::lookupTXT("127.0.0.1:9", "_acme-challenge.example.test", 1s).empty());
}

TEST_F(TXTWaitTest, StopsAfterTheAttemptInWhichEveryServerSawTheValue) {
  // The values after the servers are the pause between attempts, the deadline and the time for one
  // lookup.
  TXTWait wait{{zone->address(), zone->address()}, 300ms, 20s, 2s};
  auto start = std::chrono::steady_clock::now();
  hostagent::waitTXT(wait, "_acme-challenge.example.test", "zweiteile");
  const auto seen = std::chrono::steady_clock::now() - start;
  EXPECT_GE(seen, 300ms) << "the pause follows a successful attempt too";
  // Far below the 20 s deadline, so the wait ended because the value was seen.
  EXPECT_LT(seen, 5s);

  // One server never sees it: the wait lasts until the deadline, then ends
  // without complaint.
  TXTWait half{{zone->address(), "127.0.0.1:9"}, 200ms, 1500ms, 500ms};
  start = std::chrono::steady_clock::now();
  hostagent::waitTXT(half, "_acme-challenge.example.test", "erster");
  const auto unseen = std::chrono::steady_clock::now() - start;
  // The upper bound leaves room for an attempt already under way when the deadline passes.
  EXPECT_GE(unseen, 1500ms);
  EXPECT_LT(unseen, 4s);
}

TEST(TXTWaitServers, PublicResolversUnlessReplaced) {
  const char* was = std::getenv("PANEL_TEST_RESOLVER");
  // Copied because the pointer from getenv may no longer be valid once the variable is changed;
  // afterwards only its being null matters.
  const std::string before = was ? was : "";
  ::unsetenv("PANEL_TEST_RESOLVER");
  EXPECT_EQ(hostagent::hookWait().servers, (std::vector<std::string>{"1.1.1.1:53", "8.8.8.8:53"}));
  ::setenv("PANEL_TEST_RESOLVER", "127.0.0.1:5353, 127.0.0.2:53", 1);
  EXPECT_EQ(hostagent::hookWait().servers, (std::vector<std::string>{"127.0.0.1:5353", "127.0.0.2:53"}));
  const TXTWait w = hostagent::hookWait();
  EXPECT_EQ(w.pause, 10s);
  EXPECT_EQ(w.deadline, 180s);
  EXPECT_EQ(w.lookup, 8s);
  if (was) {
    ::setenv("PANEL_TEST_RESOLVER", before.c_str(), 1);
  } else {
    ::unsetenv("PANEL_TEST_RESOLVER");
  }
}

}  // namespace
