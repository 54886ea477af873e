// dns-api.json: what a file with stray members still yields, a damaged one
// refused, the exact form and mode
// of a written one, the key format and the masked form of a key.
#include "hosting/hostagent/dns/dns_api.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/testenv.h"

namespace {

using hostagent::DNSAPI;

class DNSAPIFile : public ::testing::Test {
 protected:
  // Points the configuration folder into the test's directory but does not create it, since the
  // tests need it missing, present or impossible to make.
  void SetUp() override { ::setenv("PANEL_ETC", dir.sub("etc").c_str(), 1); }
  void TearDown() override { ::unsetenv("PANEL_ETC"); }

  std::string file() const { return dir.sub("etc/dns-api.json"); }

  testenv::TempDir dir;
};

TEST_F(DNSAPIFile, ReadingKeepsWhatIsUsableAndRefusesADamagedFile) {
  EXPECT_EQ(hostagent::dnsAPIFile(), file());
  ASSERT_EQ(::mkdir(dir.sub("etc").c_str(), 0755), 0);
  // A file that is cut off or whose top level is no object is refused. Inside a valid object,
  // members of the wrong type are dropped one by one: a providers list leaves the domains
  // readable, and the numeric key 7 removes ionos but not cloudflare.
  struct Case {
    const char* text;
    std::map<std::string, std::string> keys, domains;
    bool refused = false;
  } cases[] = {
      {nullptr, {}, {}},  // no file
      {"{\"providers\": {\"ionos\": {\"key\": \"abc", {}, {}, true},
      {"[1, 2]", {}, {}, true},
      {"{}", {}, {}},
      {R"({"providers": [], "domains": {"a.de": "ionos"}})", {}, {{"a.de", "ionos"}}},
      {R"({"providers": {"ionos": {"key": 7}, "cloudflare": {"key": "cf-key"}, "x": "y"},
          "domains": {"a.de": 1, "b.de": "cloudflare"}, "extra": true})",
       {{"cloudflare", "cf-key"}},
       {{"b.de", "cloudflare"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    // Removes the previous case's file, so that the case with a null text really finds none.
    testenv::RemoveAll(file());
    if (c.text) testenv::WriteText(file(), c.text, 0600);
    auto loaded = hostagent::loadDNSAPI();
    // A missing file is no error and loads as an empty configuration. That keeps a first start
    // apart from a damaged file, whose content must not be taken for empty and overwritten.
    EXPECT_EQ(bool(loaded.err), c.refused) << loaded.err.text();
    if (c.refused) {
      EXPECT_NE(loaded.err.text().find(file() + " ist beschädigt"), std::string::npos);
    }
    const DNSAPI& api = loaded.value;
    std::map<std::string, std::string> keys;
    // The id is copied even if its key were empty, so a provider without a usable key must be
    // absent from the map altogether.
    for (const auto& [id, p] : api.Providers) keys[id] = p.Key;
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(api.Domains, c.domains);
  }
}

TEST_F(DNSAPIFile, WrittenWholeWithModeOwnerOnly) {
  DNSAPI api;
  // Both members are written even when empty, with one space of indent per level and no line break
  // at the end.
  EXPECT_EQ(hostagent::formatDNSAPI(api), "{\n \"domains\": {},\n \"providers\": {}\n}");
  api.Providers["ionos"].Key = "pub.secret_0123456789";
  api.Providers["cloudflare"].Key = "cf-token-0123456789abc";
  api.Domains["z.de"] = "ionos";
  api.Domains["a.de"] = "cloudflare";

  // A file readable by everyone, from whatever wrote it before.
  ASSERT_EQ(::mkdir(dir.sub("etc").c_str(), 0755), 0);
  // The old file is readable by all. Its mode must not carry over, because the new content
  // includes the keys.
  testenv::WriteText(file(), "{}", 0644);
  ASSERT_FALSE(hostagent::saveDNSAPI(api));
  // Names come out sorted, so a.de stands before z.de although it was added later, and equal
  // content gives equal bytes.
  EXPECT_EQ(testenv::ReadText(file()),
            "{\n"
            " \"domains\": {\n"
            "  \"a.de\": \"cloudflare\",\n"
            "  \"z.de\": \"ionos\"\n"
            " },\n"
            " \"providers\": {\n"
            "  \"cloudflare\": {\n"
            "   \"key\": \"cf-token-0123456789abc\"\n"
            "  },\n"
            "  \"ionos\": {\n"
            "   \"key\": \"pub.secret_0123456789\"\n"
            "  }\n"
            " }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(base::FileExists(file() + ".tmp-kovra")) << "the temporary file was renamed";
  // Reading back proves that the loader accepts the form the writer produces.
  const DNSAPI back = hostagent::loadDNSAPI().value;
  EXPECT_EQ(back.Domains, api.Domains);
  EXPECT_EQ(back.Providers.at("ionos").Key, "pub.secret_0123456789");
}

TEST_F(DNSAPIFile, MissingFolderIsMadeAndAnUnwritableOneReported) {
  ASSERT_FALSE(hostagent::saveDNSAPI(DNSAPI{}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("etc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The configuration folder's place is taken by a file: nothing is written.
  testenv::WriteText(dir.sub("plain"), "x");
  ::setenv("PANEL_ETC", dir.sub("plain/etc").c_str(), 1);
  EXPECT_TRUE(hostagent::saveDNSAPI(DNSAPI{}));
}

TEST(DNSAPIKeys, FormatAndMaskedForm) {
  // A key has 20 to 200 characters from letters, digits, dot, underscore and hyphen. The mask
  // ignores validity and shows the first and last four bytes, from nine bytes up. It counts bytes,
  // not characters: ü takes two, so just s and t appear before it. At eight bytes or fewer,
  // showing both ends would reveal the whole key.
  struct Case {
    std::string key;
    bool valid;
    std::string masked;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwxyz", true, "abcd…wxyz"},
      {"a.b_c-d0123456789ABCD", true, "a.b_…ABCD"},
      {std::string(200, 'k'), true, "kkkk…kkkk"},
      {std::string(201, 'k'), false, "kkkk…kkkk"},
      {"abcdefghijklmnopqrs", false, "abcd…pqrs"},  // 19 characters
      {"abcdefghijklmnopqrst uvw", false, "abcd… uvw"},
      {"abcdefghijklmnopqrstü", false, "abcd…st\xc3\xbc"},
      {"abcdefghijklmnopqrst\n", false, "abcd…rst\n"},
      {"123456789", false, "1234…6789"},  // never whole: 9 bytes show 8
      {"12345678", false, "…"},
      {"k", false, "…"},
      {"", false, "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(hostagent::validAPIKey(c.key), c.valid);
    EXPECT_EQ(hostagent::maskKey(c.key), c.masked);
  }
}

}  // namespace
