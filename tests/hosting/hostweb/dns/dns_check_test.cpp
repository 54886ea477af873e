// The verdicts of the DNS check: how resolver outcomes are judged, how the
// two queries of a name add up, the records' JSON form, and the resolver's
// limit and failure paths against small fake servers on loopback.
#include "hosting/hostweb/dns/dns_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"

namespace hostweb {
namespace {

using Strings = std::vector<std::string>;

// Addresses found are fine as soon as one of them belongs to the server, even if others point
// elsewhere. The other two outcomes carry their own messages, so a failed query is never reported
// as a missing record.
TEST(DNSJudge, VerdictsOnWhatTheResolverFound) {
  const std::set<std::string> server = {"203.0.113.10", "2001:db8::10"};
  struct Case {
    const char* what;
    LookupStatus status;
    Strings found;
    bool ok;
    const char* error;
    Strings ips;
  };
  const Case cases[] = {
      {"points here", LookupStatus::Found, {"203.0.113.10"}, true, "", {"203.0.113.10"}},
      {"points elsewhere", LookupStatus::Found, {"192.0.2.7"}, false, "zeigt auf einen anderen Server", {"192.0.2.7"}},
      {"A elsewhere, AAAA here", LookupStatus::Found, {"192.0.2.8", "2001:db8::10"}, true, "",
       {"192.0.2.8", "2001:db8::10"}},
      {"sorted as texts", LookupStatus::Found, {"9.9.9.9", "2001:db8::1", "10.0.0.1"}, false,
       "zeigt auf einen anderen Server", {"10.0.0.1", "2001:db8::1", "9.9.9.9"}},
      {"no record", LookupStatus::NoRecord, {}, false, "kein DNS-Eintrag vorhanden", {}},
      {"failure", LookupStatus::Failed, {}, false, "DNS-Abfrage fehlgeschlagen", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DNSResult r = judge("shop.example.com", Addresses{c.status, c.found}, server);
    EXPECT_EQ(r.Name, "shop.example.com");
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.IPs, c.ips);
  }
}

// With no known server address the verdict is negative, not skipped, and carries the same message
// as a wrong address.
TEST(DNSJudge, NothingMatchesAnEmptyServerSet) {
  DNSResult r = judge("a.example.com", Addresses{LookupStatus::Found, {"203.0.113.10"}}, {});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "zeigt auf einen anderen Server");
}

// A failed query leaves open whether a record exists. So one failure next to "no record" stays a
// failure, while an address from either family settles the matter whatever happened to the other.
TEST(DNSMerge, AnyAddressWinsAndNoRecordNeedsBothQueries) {
  const Addresses v4{LookupStatus::Found, {"192.0.2.1"}};
  const Addresses v6{LookupStatus::Found, {"2001:db8::1"}};
  const Addresses none{LookupStatus::NoRecord, {}};
  const Addresses failed{LookupStatus::Failed, {}};
  struct Case {
    const char* what;
    Addresses a, aaaa;
    LookupStatus status;
    Strings ips;
  };
  const Case cases[] = {
      {"both families", v4, v6, LookupStatus::Found, {"192.0.2.1", "2001:db8::1"}},
      {"IPv4 only", v4, none, LookupStatus::Found, {"192.0.2.1"}},
      {"IPv6 only", none, v6, LookupStatus::Found, {"2001:db8::1"}},
      {"IPv4 while IPv6 failed", v4, failed, LookupStatus::Found, {"192.0.2.1"}},
      {"neither exists", none, none, LookupStatus::NoRecord, {}},
      {"A missing, AAAA failed", none, failed, LookupStatus::Failed, {}},
      {"A failed, AAAA missing", failed, none, LookupStatus::Failed, {}},
      {"both failed", failed, failed, LookupStatus::Failed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Addresses m = mergeFamilies(c.a, c.aaaa);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.ips, c.ips);
  }
}

// An empty list is written as [] and an empty error is left out altogether, as the first name
// shows. The server list was never filled and still appears.
TEST(DNSRecords, JSONMembersInOrderWithListsNeverNull) {
  DNSCheck check;
  check.Domain = judge("a.example.com", Addresses{LookupStatus::Found, {"203.0.113.10"}}, {"203.0.113.10"});
  check.WWW = judge("www.a.example.com", Addresses{LookupStatus::NoRecord, {}}, {"203.0.113.10"});
  // Set by hand while the www name is not OK: writing the record copies this member and doesn't
  // work it out from the two verdicts.
  check.OK = true;
  EXPECT_EQ(base::json::Marshal(check),
            R"({"server_ips":[],"domain":{"name":"a.example.com","ips":["203.0.113.10"],"ok":true},)"
            R"("www":{"name":"www.a.example.com","ips":[],"ok":false,"error":"kein DNS-Eintrag vorhanden"},"ok":true})");
}

// A UDP port on loopback that nothing listens on: queries are refused at once.
int deadPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The port was left at 0, so bind picked a free one, and getsockname tells which. This must
  // happen before the close, since a closed descriptor can no longer be asked.
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A name server that answers every A query with 192.0.2.99 and every other
// query with no records, each answer held back for a while.
class SlowServer {
 public:
  // The port is bound and known before the thread starts, so address() is valid once the
  // constructor is done, and queries arriving early wait in the socket.
  explicit SlowServer(std::chrono::milliseconds delay) : delay_(delay) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowServer() {
    // The order matters: the flag ends the loop, join waits until the thread has left it, and only
    // then is the socket closed that the thread was using. The wait can last as long as one
    // held-back answer.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_; }

 private:
  // Queries are handled one after another in a single thread, so delays add up: two queries at 400
  // ms each take about 800 ms.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ again even when no query arrives; a blocking
      // read would leave the destructor waiting in join.
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // A DNS header is 12 bytes long, so anything shorter can't be a query. The check also covers
      // a failed read, where n is -1.
      if (n < 12) continue;
      // Counted before the delay, so a test sees that a query arrived even if its answer comes too
      // late.
      ++queries_;
      std::this_thread::sleep_for(delay_);
      // The reply starts as a copy of the query, which gives it the same id and question; the
      // resolver needs these to match it to what it asked.
      std::string reply(reinterpret_cast<char*>(q), static_cast<size_t>(n));
      // The last four bytes are type and class, two bytes each, so n - 3 is the low byte of the
      // type: 1 for A, 28 for AAAA. This relies on the question being the last thing in the query.
      const unsigned char qtypeLow = q[n - 3];  // the question ends with type and class
      reply[2] = static_cast<char>(0x81);       // answer, recursion desired
      reply[3] = static_cast<char>(0x80);       // recursion available, NOERROR
      if (qtypeLow == 1) {
        // The answer count must agree with the record appended below. For other types it stays 0,
        // which together with NOERROR means that the name has no such record.
        reply[7] = 1;  // one answer
        const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 99};
        reply.append(reinterpret_cast<const char*>(rr), sizeof rr);
      }
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test's thread and the serving thread both use them without a lock.
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(DNSResolver, AnswersWithinTheLimitCount) {
  SlowServer server(std::chrono::milliseconds(400));
  // Even both answers in a row, about 800 ms, fit into the 5 seconds. The AAAA answer is empty, so
  // the A address alone is expected.
  Addresses found = resolveAddresses("slow.example.com", Resolver{{server.address()}, std::chrono::seconds(5)});
  EXPECT_EQ(found.status, LookupStatus::Found);
  EXPECT_EQ(found.ips, Strings{"192.0.2.99"});
}

TEST(DNSResolver, AnswersAfterTheLimitAreAFailure) {
  SlowServer server(std::chrono::milliseconds(400));
  // The first answer leaves after 400 ms, well past the limit of 150 ms.
  Addresses found =
      resolveAddresses("slow.example.com", Resolver{{server.address()}, std::chrono::milliseconds(150)});
  EXPECT_EQ(found.status, LookupStatus::Failed);
  EXPECT_TRUE(found.ips.empty());
  // Shows that the server was really asked, so the failure comes from the limit and not from a
  // query that was never sent.
  EXPECT_GE(server.queries(), 1);
}

TEST(DNSResolver, UnusableServersFailTheLookup) {
  const std::string dead = "127.0.0.1:" + std::to_string(deadPort());
  // A refusing port, an empty list and an unreadable address all have to end as a failure. "No
  // record" would be a false statement about the name.
  const std::vector<Resolver> resolvers = {
      Resolver{{dead}, std::chrono::seconds(5)},
      Resolver{{}, std::chrono::seconds(5)},
      Resolver{{"not an address"}, std::chrono::seconds(5)},
  };
  for (const auto& r : resolvers) {
    SCOPED_TRACE(r.servers.empty() ? "<none>" : r.servers[0]);
    Addresses found = resolveAddresses("shop.example.com", r);
    EXPECT_EQ(found.status, LookupStatus::Failed);
    EXPECT_TRUE(found.ips.empty());
  }
}

TEST(DNSResolver, TestResolverReplacesThePublicServers) {
  const char* before = std::getenv("PANEL_TEST_RESOLVER");
  // Copied because setenv may invalidate the text getenv returned. Afterwards the pointer itself
  // only tells whether the variable was set at all.
  const std::string saved = before ? before : "";
  // An empty value counts like an unset one and gives the public servers. Otherwise the list is
  // split at commas, spaces around entries are trimmed and empty entries dropped.
  const std::pair<const char*, Strings> cases[] = {
      {"", {"1.1.1.1:53", "9.9.9.9:53", "8.8.8.8:53"}},
      {"127.0.0.1:5353", {"127.0.0.1:5353"}},
      {" 127.0.0.1:5353 , ,[::1]:53,", {"127.0.0.1:5353", "[::1]:53"}},
  };
  for (const auto& [value, servers] : cases) {
    SCOPED_TRACE(value);
    setenv("PANEL_TEST_RESOLVER", value, 1);
    const Resolver r = checkResolver();
    EXPECT_EQ(r.servers, servers);
    EXPECT_EQ(r.limit, std::chrono::seconds(5));
  }
  // The environment belongs to the whole process, so the former state is put back for later tests,
  // with "unset" kept apart from "set but empty".
  if (before) {
    setenv("PANEL_TEST_RESOLVER", saved.c_str(), 1);
  } else {
    unsetenv("PANEL_TEST_RESOLVER");
  }
}

TEST(DNSResolver, NameTooLongForAQueryHasNoRecordAndAsksNobody) {
  SlowServer server(std::chrono::milliseconds(0));
  // 25 pieces of 10 characters make 250, and the ending adds 11: 261 characters, above the 253
  // that a DNS name can have as text.
  std::string name;
  while (name.size() < 250) name += "abcdefghi.";
  name += "example.com";  // what "www." in front of a name near the length limit gives
  Addresses found = resolveAddresses(name, Resolver{{server.address()}, std::chrono::seconds(5)});
  EXPECT_EQ(found.status, LookupStatus::NoRecord);
  EXPECT_EQ(server.queries(), 0);
}

TEST(CheckDNS, BothNamesLookedUpAndJudged) {
  SlowServer server(std::chrono::milliseconds(0));
  // The fake server gives the same address for every name, and it is in the server list, so both
  // verdicts are positive. The list is passed unsorted to show that the result sorts it as text.
  DNSCheck check = CheckDNS("www.shop.example.com", Resolver{{server.address()}, std::chrono::seconds(5)},
                            {"2001:db8::10", "192.0.2.99", "10.0.0.1"});
  EXPECT_EQ(check.ServerIPs, (Strings{"10.0.0.1", "192.0.2.99", "2001:db8::10"}));
  EXPECT_EQ(check.Domain.Name, "www.shop.example.com");
  EXPECT_EQ(check.WWW.Name, "www.www.shop.example.com");  // www. is put in front even of a www. name
  EXPECT_TRUE(check.Domain.OK);
  EXPECT_TRUE(check.WWW.OK);
  EXPECT_TRUE(check.OK);
  EXPECT_EQ(server.queries(), 4);  // A and AAAA for each name
}

TEST(CheckDNS, FailuresShowInTheVerdictsOnly) {
  const std::string dead = "127.0.0.1:" + std::to_string(deadPort());
  // Failed lookups don't stop the check: the server's addresses are still reported, and both names
  // get a full verdict with the error in it.
  DNSCheck check = CheckDNS("shop.example.com", Resolver{{dead}, std::chrono::seconds(5)}, {"192.0.2.99"});
  EXPECT_EQ(check.ServerIPs, Strings{"192.0.2.99"});
  for (const DNSResult* r : {&check.Domain, &check.WWW}) {
    EXPECT_FALSE(r->OK);
    EXPECT_EQ(r->Error, "DNS-Abfrage fehlgeschlagen");
    EXPECT_TRUE(r->IPs.empty());
  }
  EXPECT_FALSE(check.OK);
}

}  // namespace
}  // namespace hostweb
