// Page views, referring hosts and top lists.
#include "hosting/hostagent/logstats/page_rules.h"

#include <gtest/gtest.h>

#include "hosting/hostagent/logstats/top.h"

namespace {

// The key is a path without its query. The method must be exactly GET, in capitals, and the
// extension is compared without regard to case and only in the last path element. Among the
// statuses, 301 and 302 are left out although 307 and 399 count, and from 400 on nothing does.
TEST(PageRules, WhichRequestsArePageViews) {
  struct Case {
    const char* method;
    int status;
    const char* key;
    bool view;
  } cases[] = {
      {"GET", 200, "/", true},
      {"GET", 304, "/shop", true},
      {"GET", 200, "/style.CSS", false},
      {"GET", 200, "/img/a.b.WEBP", false},
      {"GET", 200, "/fonts/x.woff2", false},
      {"GET", 200, "/fonts/x.Woff2", false},
      {"GET", 200, "/fonts/x.woff22", true},  // longer than any asset extension
      {"GET", 200, "/app.min.JS", false},
      {"GET", 200, "/.css", false},
      {"GET", 200, "/x.mp3/", true},
      {"GET", 200, "/css", true},
      {"GET", 200, "/feed.xml", false},
      {"GET", 200, "/v1.2/download", true},   // the dot is in a folder, not in the last element
      {"GET", 200, "/index.php", true},
      {"GET", 200, "/archive.tar.gz", true},  // not an asset extension
      {"GET", 200, "/.well-known/acme-challenge/x", false},
      {"GET", 200, "/x/.well-known/", true},
      {"GET", 200, "/.well-known", true},
      {"POST", 200, "/login", false},
      {"get", 200, "/", false},
      {"HEAD", 200, "/", false},
      {"GET", 301, "/old", false},
      {"GET", 302, "/tmp", false},
      {"GET", 307, "/moved", true},
      {"GET", 399, "/", true},
      {"GET", 400, "/", false},
      {"GET", 404, "/missing", false},
      {"GET", 500, "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostagent::isPageView(c.method, c.status, c.key), c.view) << c.method << " " << c.status << " " << c.key;
  }
  // The explicit length keeps the zero byte in the view, where a plain C string would end before
  // it. An extension that merely begins like .css is no asset.
  EXPECT_TRUE(hostagent::isPageView("GET", 200, std::string_view("/a.css\0", 7))) << "the extension is \".css\\0\"";
}

TEST(PageRules, ReferringHosts) {
  struct Case {
    const char* referrer;
    bool counted;
    // Compared only for counted referrers, so refused ones leave it empty.
    const char* host = "";
  } cases[] = {
      {"https://other.example/x?y", true, "other.example"},
      {"https://WWW.Other.Example:8443/", true, "other.example"},
      {"http://user:pw@www.www.other.example/", true, "www.other.example"},
      {"http://[2001:db8::1]:8080/a", true, "2001:db8::1"},
      {"android-app://com.google.android.gm/", true, "com.google.android.gm"},
      {"https://shop.example.org/", true, "shop.example.org"},  // a subdomain of the site is another site
      {"https://example.org/page", false},
      {"https://www.example.org/", false},
      {"HTTPS://WWW.EXAMPLE.ORG", false},
      {"-", false},
      {"", false},
      {"/relative/path", false},
      {"example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"https://www./", false},
      {"https://a b/", false},
      {"https://host:port/", false},
      {"http://[::1/", false},
      {"https://WwW.Example.ORG:443/x", false},
      {"https://wwwx.example.org/", true, "wwwx.example.org"},
      {"https://www.a/", true, "a"},
      {"https://other.example/abcdefghijk\x01", false},
      {"https://other.example/\x7f", false},
      {"https://other.example\t/", false},
  };
  for (const auto& c : cases) {
    std::string host;
    EXPECT_EQ(hostagent::referrerHost(c.referrer, "example.org", host), c.counted) << c.referrer;
    if (c.counted) {
      EXPECT_EQ(host, c.host) << c.referrer;
    }
  }
}

TEST(TopList, HighestFirstTiesByKeyBytesAndCut) {
  const std::map<std::string, int64_t> counts = {{"b", 2}, {"a", 2}, {"Z", 2}, {"c", 5}, {"\xC3\xA4", 2}, {"d", 1}};
  // Four keys share the count 2 behind c, and the cut at four drops the last of them. Z comes
  // before a because capitals have the lower byte values.
  const std::vector<hostagent::Count> want = {{"c", 5}, {"Z", 2}, {"a", 2}, {"b", 2}};
  EXPECT_EQ(hostagent::top(counts, 4), want);
  // A limit above the number of keys returns all six.
  EXPECT_EQ(hostagent::top(counts, 10).size(), 6u);
  // Place 4 is the last of the keys with count 2; d with its count of 1 follows it.
  EXPECT_EQ(hostagent::top(counts, 10)[4].Key, "\xC3\xA4");  // bytes above 0x7f sort after ASCII
  EXPECT_TRUE(hostagent::top(std::map<std::string, int64_t>{}, 5).empty());
}

}  // namespace
