// Inside the network namespace with only loopback that scripts/test runs
// every suite in (scripts/loopback-only): a connection to a public address
// fails at once, and the DNS check still answers, from a zone the test
// controls and with the public address from a stand-in on loopback.
// Skipped outside such a namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "hosting/hostweb/dns/dns_resolver.h"
#include "hosting/hostweb/dns/server_ips.h"
#include "paths/paths.h"
#include "support/dns_zone.h"
#include "support/one_shot_http.h"
#include "support/panel_for_cases.h"

namespace hostweb {
namespace {

using Strings = std::vector<std::string>;

class LoopbackOnly : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { panels_.stop(); }
  void SetUp() override {
    if (paths::Env("KOVRA_LOOPBACK_ONLY") != "1") {
      GTEST_SKIP() << "not inside a network namespace with only loopback; scripts/test runs this test inside one "
                      "(scripts/loopback-only)";
    }
  }
  // The cases that need a panel differ only in the web side's settings:
  // one panel, its web process restarted with the settings of each.
  static testenv::PanelProcess& panelWith(const std::vector<std::string>& serveEnv) {
    testenv::PanelProcess& p = panels_.next();
    p.setServeEnv(serveEnv);
    p.stopServe();
    p.startServe();
    return p;
  }
  static testenv::PanelForCases panels_;
};
testenv::PanelForCases LoopbackOnly::panels_;

// The errno of a connection attempt that does not wait for an answer (0
// when the connection was made or is under way).
int connectError(const char* ip, int port, int type) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return EINVAL;
  }
  int fd = socket(addr.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int err = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 || errno == EINPROGRESS ? 0 : errno;
  close(fd);
  return err;
}

TEST_F(LoopbackOnly, PublicAddressesHaveNoRoute) {
  struct Case {
    const char* ip;
    int port;
    int type;
  };
  const Case cases[] = {
      {"1.1.1.1", 53, SOCK_DGRAM},  {"9.9.9.9", 53, SOCK_DGRAM},
      {"8.8.8.8", 53, SOCK_DGRAM},  {"8.8.8.8", 443, SOCK_STREAM},
      {"2606:4700:4700::1111", 53, SOCK_DGRAM}, {"2001:4860:4860::8888", 443, SOCK_STREAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " port " + std::to_string(c.port));
    const int err = connectError(c.ip, c.port, c.type);
    EXPECT_EQ(err, ENETUNREACH) << strerror(err);
  }
  // Loopback alone is up: the machine has no address of its own here.
  for (const auto& ip : interfaceAddresses()) EXPECT_FALSE(ip.globalUnicast()) << ip.text();

  // Without the test's name server the check asks the public ones, and gets
  // no answer from them.
  const char* own = std::getenv("PANEL_TEST_RESOLVER");
  const std::string saved = own ? own : "";
  unsetenv("PANEL_TEST_RESOLVER");
  const Resolver publicOnes = checkResolver();
  if (own) setenv("PANEL_TEST_RESOLVER", saved.c_str(), 1);
  EXPECT_EQ(publicOnes.servers, (Strings{"1.1.1.1:53", "9.9.9.9:53", "8.8.8.8:53"}));
  EXPECT_EQ(resolveAddresses("example.com", publicOnes).status, LookupStatus::Failed);
}

TEST_F(LoopbackOnly, DNSCheckRouteAnswersFromTheTestZone) {
  if (!testenv::DnsZone::available()) GTEST_SKIP() << "dnsmasq is not installed";
  testenv::DnsZone zone({"hier.test,203.0.113.10", "www.hier.test,192.0.2.7"});
  ASSERT_TRUE(zone.running()) << zone.log();
  testenv::PanelProcess& own = panelWith({"PANEL_TEST_RESOLVER=" + zone.address()});
  auto c = own.loggedIn();
  auto here = c->get("/api/dns/check?domain=hier.test");
  EXPECT_EQ(here.status, 200);
  EXPECT_EQ(here.body,
            R"({"server_ips":["203.0.113.10"],"domain":{"name":"hier.test","ips":["203.0.113.10"],"ok":true},)"
            R"("www":{"name":"www.hier.test","ips":["192.0.2.7"],"ok":false,"error":"zeigt auf einen anderen Server"},)"
            R"("ok":true})"
            "\n");

  // The harness's own zone, when the test brings none, knows no name at all.
  own.reset();
  auto d = own.loggedIn();
  auto unknown = d->get("/api/dns/check?domain=beispiel.de");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body,
            R"({"server_ips":["203.0.113.10"],"domain":{"name":"beispiel.de","ips":[],"ok":false,)"
            R"("error":"kein DNS-Eintrag vorhanden"},"www":{"name":"www.beispiel.de","ips":[],"ok":false,)"
            R"("error":"kein DNS-Eintrag vorhanden"},"ok":false})"
            "\n");
}

TEST_F(LoopbackOnly, PublicAddressComesFromTheStandIn) {
  if (!testenv::DnsZone::available()) GTEST_SKIP() << "dnsmasq is not installed";
  testenv::DnsZone zone({"nat.test,198.51.100.4"});
  ASSERT_TRUE(zone.running()) << zone.log();
  testenv::OneShotHTTP service("HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\n198.51.100.4\n");
  // No PANEL_PUBLIC_IPS, and no public address on any interface here: the
  // panel asks the public-address service, which is the stand-in.
  testenv::PanelProcess& p = panelWith({"PANEL_PUBLIC_IPS=", "PANEL_TEST_PUBLIC_IP_URL=" + service.url(),
                                        "PANEL_TEST_RESOLVER=" + zone.address()});
  auto c = p.loggedIn();
  auto r = c->get("/api/dns/check?domain=nat.test");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"server_ips":["198.51.100.4"],"domain":{"name":"nat.test","ips":["198.51.100.4"],"ok":true},)"
            R"("www":{"name":"www.nat.test","ips":[],"ok":false,"error":"kein DNS-Eintrag vorhanden"},"ok":true})"
            "\n");
  EXPECT_EQ(service.request().rfind("GET / HTTP/1.1\r\n", 0), 0u) << service.request();
}

}  // namespace
}  // namespace hostweb
