// The DNS check against a real name server: dnsmasq on a free loopback port,
// reached through the resolver's server list, with a zone of its own that
// answers every case the check tells apart. Runs without root; skipped when
// dnsmasq is not installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hosting/hostweb/dns/dns_check.h"
#include "hosting/hostweb/dns/dns_routes.h"
#include "support/dns_zone.h"

namespace hostweb {
namespace {

using Strings = std::vector<std::string>;

// A loopback port where no name server answers (free for UDP and TCP
// when asked).
int freePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    const bool both = bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(tcp);
    close(udp);
    if (both) return ntohs(a.sin_port);
  }
  return 0;
}

// dnsmasq answering only from its own records: the zone "test" is local
// (unknown names NXDOMAIN, missing types no data), broken.test is handed to
// a server that does not exist (no answer at all), and names outside both
// are refused.
testenv::DnsZone* startZone() {
  return new testenv::DnsZone(
      {"ok.test,203.0.113.10", "other.test,192.0.2.7", "www.other.test,192.0.2.7", "mixed.test,192.0.2.8,2001:db8::10"},
      {"test"}, {"txtonly.test,nur Text"},
      {"--cname=alias.test,ok.test", "--server=/broken.test/127.0.0.1#" + std::to_string(freePort())});
}

class DNSAgainstDnsmasq : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testenv::DnsZone::available()) return;
    server_ = startZone();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "dnsmasq is not installed";
    ASSERT_TRUE(server_->running()) << server_->log();
  }
  Resolver resolver() const { return Resolver{{server_->address()}, std::chrono::milliseconds(1500)}; }

  static testenv::DnsZone* server_;
};
testenv::DnsZone* DNSAgainstDnsmasq::server_ = nullptr;

const Strings kServer = {"203.0.113.10", "2001:db8::10"};

TEST_F(DNSAgainstDnsmasq, VerdictsForEveryKindOfName) {
  struct Case {
    const char* name;
    bool ok;
    const char* error;
    Strings ips;
  };
  const Case cases[] = {
      {"ok.test", true, "", {"203.0.113.10"}},
      {"other.test", false, "zeigt auf einen anderen Server", {"192.0.2.7"}},
      {"mixed.test", true, "", {"192.0.2.8", "2001:db8::10"}},  // A elsewhere, AAAA here
      {"alias.test", true, "", {"203.0.113.10"}},               // through a CNAME
      {"missing.test", false, "kein DNS-Eintrag vorhanden", {}},
      {"txtonly.test", false, "kein DNS-Eintrag vorhanden", {}},  // exists, but no address
      {"nowhere.example", false, "DNS-Abfrage fehlgeschlagen", {}},  // refused
      {"broken.test", false, "DNS-Abfrage fehlgeschlagen", {}},      // no answer in time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DNSResult r = lookup(c.name, {kServer.begin(), kServer.end()}, resolver());
    EXPECT_EQ(r.Name, c.name);
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.IPs, c.ips);
  }
}

TEST_F(DNSAgainstDnsmasq, DomainHereWithoutWWWIsStillOK) {
  DNSCheck check = CheckDNS("ok.test", resolver(), kServer);
  EXPECT_TRUE(check.OK);
  EXPECT_TRUE(check.Domain.OK);
  EXPECT_EQ(check.WWW.Name, "www.ok.test");
  EXPECT_FALSE(check.WWW.OK);
  EXPECT_EQ(check.WWW.Error, "kein DNS-Eintrag vorhanden");
  EXPECT_EQ(check.ServerIPs, (Strings{"2001:db8::10", "203.0.113.10"}));  // sorted as texts

  DNSCheck other = CheckDNS("other.test", resolver(), kServer);
  EXPECT_FALSE(other.OK);
  EXPECT_EQ(other.Domain.Error, "zeigt auf einen anderen Server");
  EXPECT_EQ(other.WWW.Error, "zeigt auf einen anderen Server");
  EXPECT_EQ(other.WWW.IPs, Strings{"192.0.2.7"});
}

TEST_F(DNSAgainstDnsmasq, NextServerAnswersWhenTheFirstIsUnreachable) {
  const Resolver r{{"127.0.0.1:" + std::to_string(freePort()), server_->address()}, std::chrono::seconds(5)};
  DNSResult result = lookup("ok.test", {kServer.begin(), kServer.end()}, r);
  EXPECT_TRUE(result.OK);
  EXPECT_EQ(result.IPs, Strings{"203.0.113.10"});
}

TEST_F(DNSAgainstDnsmasq, RouteAnswersTheWholeCheck) {
  const Resolver r = resolver();
  auto handler = dnsCheckHandler([&](const std::string& name) { return CheckDNS(name, r, {"203.0.113.10"}); });
  struct Sink : web::ResponseSink {
    base::Error start(int s, const web::Headers&, int64_t) override {
      status = s;
      return {};
    }
    base::Error body(std::string_view d) override {
      text.append(d);
      return {};
    }
    base::Error finish() override { return {}; }
    int status = 0;
    std::string text;
  } sink;
  web::Request req;
  req.method = "GET";
  req.path = req.rawPath = "/api/dns/check";
  req.rawQuery = "domain=%20OK.Test%20";
  req.target = req.path + "?" + req.rawQuery;
  web::Response w(&sink);
  handler(req, w);
  (void)w.finish();
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.text,
            R"({"server_ips":["203.0.113.10"],"domain":{"name":"ok.test","ips":["203.0.113.10"],"ok":true},)"
            R"("www":{"name":"www.ok.test","ips":[],"ok":false,"error":"kein DNS-Eintrag vorhanden"},"ok":true})"
            "\n");
}

}  // namespace
}  // namespace hostweb
