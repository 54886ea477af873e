// The server's own addresses: how the interface addresses, PANEL_PUBLIC_IPS
// and the public-address service add up, the hourly cache of that service,
// and the fetch itself against a small HTTP server on loopback.
#include "hosting/hostweb/dns/server_ips.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "hosting/hostweb/dns/public_ip.h"
#include "support/one_shot_http.h"

namespace hostweb {
namespace {

using Strings = std::vector<std::string>;

// A text that does not parse marks the test as failed but lets it run on with a default address,
// because gtest's ASSERT macros cannot be used in a function that returns a value.
base::IPAddr ip(const char* text) {
  auto parsed = base::ParseIP(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(base::IPAddr{});
}

// What the public-address service would be asked, and how often.
struct FakeService {
  std::string answer;
  int asked = 0;
  // The function works on this object through its pointer, so the test can read the count
  // afterwards; the fake has to outlive it.
  std::function<std::string()> fn() {
    return [this] {
      ++asked;
      return answer;
    };
  }
};

TEST(ServerIPs, InterfaceAddressesThatCount) {
  FakeService service{"198.51.100.4"};
  Strings got = collectServerIPs(
      {ip("127.0.0.1"), ip("10.0.0.5"), ip("fe80::1"), ip("::1"), ip("2001:db8::5"), ip("192.0.2.10")}, "",
      service.fn());
  EXPECT_EQ(got, (Strings{"10.0.0.5", "192.0.2.10", "2001:db8::5"}));
  EXPECT_EQ(service.asked, 0);  // a public IPv4 address is on an interface
}

TEST(ServerIPs, OnlyPrivateIPv4AsksThePublicAddress) {
  FakeService service{"198.51.100.4"};
  // The global IPv6 address does not spare the question: only a public IPv4 address on an
  // interface does. The service's answer is then sorted in among the others.
  Strings got = collectServerIPs({ip("10.0.0.5"), ip("192.168.1.2"), ip("2001:db8::5")}, "", service.fn());
  EXPECT_EQ(got, (Strings{"10.0.0.5", "192.168.1.2", "198.51.100.4", "2001:db8::5"}));
  EXPECT_EQ(service.asked, 1);

  // An empty answer stands for a failed fetch and must add nothing, not even an empty entry.
  FakeService unreachable{""};
  EXPECT_EQ(collectServerIPs({ip("10.0.0.5")}, "", unreachable.fn()), Strings{"10.0.0.5"});
  EXPECT_EQ(unreachable.asked, 1);
}

TEST(ServerIPs, PublicListTakesValidEntriesAndNeverAsksTheService) {
  FakeService service{"198.51.100.4"};
  Strings got = collectServerIPs({ip("10.0.0.5")}, " 203.0.113.7 , bogus,2001:DB8::7,,10.0.0.5,1.2.3.4/32",
                                 service.fn());
  EXPECT_EQ(got, (Strings{"10.0.0.5", "2001:db8::7", "203.0.113.7"}));
  EXPECT_EQ(service.asked, 0);

  // Nothing valid in it still means the administrator has spoken.
  EXPECT_EQ(collectServerIPs({ip("10.0.0.5")}, "bogus", service.fn()), Strings{"10.0.0.5"});
  EXPECT_EQ(service.asked, 0);
}

TEST(ServerIPs, ReadsThePublicListFromTheEnvironment) {
  const char* old = getenv("PANEL_PUBLIC_IPS");
  // Copied before setenv, which may invalidate the pointer getenv returned. The pointer itself is
  // later only tested for null, to tell a variable that was unset from one that was empty.
  const std::string saved = old ? old : "";
  setenv("PANEL_PUBLIC_IPS", "203.0.113.77,nonsense", 1);
  Strings got = serverIPs();  // never reaches the outside service with the list set
  if (old) {
    setenv("PANEL_PUBLIC_IPS", saved.c_str(), 1);
  } else {
    unsetenv("PANEL_PUBLIC_IPS");
  }
  // The machine's real interfaces add addresses the test cannot know, so it checks membership,
  // order and kind instead of the exact list.
  EXPECT_NE(std::find(got.begin(), got.end(), "203.0.113.77"), got.end());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  for (const auto& a : got) EXPECT_TRUE(ip(a.c_str()).globalUnicast()) << a;
}

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // Reads the field at each call, so moving now forward is seen at once by a cache that already
  // holds this function.
  PublicAddressCache::Clock fn() {
    return [this] { return now; };
  }
};

TEST(PublicAddress, CachedForAnHour) {
  FakeClock clock;
  int asked = 0;
  PublicAddressCache cache(
      [&]() -> base::Result<std::string> {
        ++asked;
        return std::string(" 203.0.113.9\n");
      },
      clock.fn());
  // The spaces and the line break around the reply are trimmed before it is kept.
  EXPECT_EQ(cache.get(), "203.0.113.9");
  clock.now += std::chrono::minutes(59);
  EXPECT_EQ(cache.get(), "203.0.113.9");
  EXPECT_EQ(asked, 1);
  // 59 + 1 minutes make exactly one hour, and at that point the kept address already counts as
  // expired.
  clock.now += std::chrono::minutes(1);
  EXPECT_EQ(cache.get(), "203.0.113.9");
  EXPECT_EQ(asked, 2);
}

// The time of the attempt counts, not its success: after 30 minutes the failure still stands,
// after 30 + 31 = 61 minutes the service is asked again. Without this, each check during an outage
// would wait for the service anew.
TEST(PublicAddress, FailedAttemptAlsoWaitsAnHour) {
  FakeClock clock;
  int asked = 0;
  PublicAddressCache cache(
      [&]() -> base::Result<std::string> {
        ++asked;
        return base::Error("Verbindung fehlgeschlagen");
      },
      clock.fn());
  EXPECT_EQ(cache.get(), "");
  clock.now += std::chrono::minutes(30);
  EXPECT_EQ(cache.get(), "");
  EXPECT_EQ(asked, 1);
  clock.now += std::chrono::minutes(31);
  EXPECT_EQ(cache.get(), "");
  EXPECT_EQ(asked, 2);
}

TEST(PublicAddress, RepliesThatAreNoIPv4AddressKeepTheLastOne) {
  FakeClock clock;
  std::vector<base::Result<std::string>> replies;
  replies.emplace_back(std::string("198.51.100.1"));
  replies.emplace_back(std::string("2001:db8::1"));
  replies.emplace_back(std::string("<html>rate limited</html>"));
  replies.emplace_back(base::Error("Zeitüberschreitung"));
  replies.emplace_back(std::string("198.51.100.2"));
  size_t next = 0;
  PublicAddressCache cache([&] { return replies[next++]; }, clock.fn());
  const char* expected[] = {"198.51.100.1", "198.51.100.1", "198.51.100.1", "198.51.100.1", "198.51.100.2"};
  for (const char* want : expected) {
    EXPECT_EQ(cache.get(), want);
    clock.now += std::chrono::hours(2);
  }
  // Shows that each get really fetched; otherwise the unchanged address could simply have come
  // from the cache.
  EXPECT_EQ(next, replies.size());
}

TEST(PublicAddress, ConcurrentCallersShareOneAttempt) {
  std::atomic<int> asked{0};
  PublicAddressCache cache([&]() -> base::Result<std::string> {
    ++asked;
    // Keeps the first fetch open long enough for the other threads to call get while it is still
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::string("198.51.100.3");
  });
  std::vector<std::thread> callers;
  // Sized before the threads start, so each one writes to its own element and nothing is
  // reallocated under them.
  std::vector<std::string> got(4);
  for (size_t i = 0; i < got.size(); ++i) callers.emplace_back([&, i] { got[i] = cache.get(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(asked, 1);
  for (const auto& g : got) EXPECT_EQ(g, "198.51.100.3");
}

using testenv::OneShotHTTP;

// The fetch hands over the body untouched, line break included, and does not look at the 503.
// Judging and trimming the text is left to the cache.
TEST(PublicAddressFetch, ReplyBodyWhateverTheStatus) {
  OneShotHTTP server("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 12\r\nConnection: close\r\n\r\n203.0.113.5\n");
  auto got = fetchAddressText(server.url(), std::chrono::seconds(4));
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.value, "203.0.113.5\n");
  EXPECT_EQ(server.request().rfind("GET / HTTP/1.1\r\n", 0), 0u);
}

// The read ends after 64 bytes although 100,000 are announced, and the cut counts as success, not
// as an error.
TEST(PublicAddressFetch, ReadsAtMost64Bytes) {
  const std::string big(100000, 'x');
  OneShotHTTP server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  auto got = fetchAddressText(server.url(), std::chrono::seconds(4));
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.value, std::string(64, 'x'));
}

TEST(PublicAddressFetch, UnreachableServiceIsAnError) {
  int port;
  {
    // The server object is gone when this block ends; only its port number is kept for the fetch.
    OneShotHTTP closed("");
    port = closed.port();
  }
  auto got = fetchAddressText("http://127.0.0.1:" + std::to_string(port) + "/", std::chrono::seconds(4));
  EXPECT_TRUE(got.err);
}

}  // namespace
}  // namespace hostweb
