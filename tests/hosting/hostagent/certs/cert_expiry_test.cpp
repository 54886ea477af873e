// Certificate expiry on certificate files made here with OpenSSL (valid,
// about to expire, expired, damaged, missing), the whole-day count, and the
// action's test-mode sample data.
#include "hosting/hostagent/certs/cert_expiry.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/init.h"
#include "support/testenv.h"

namespace {

namespace json = base::json;
using hostagent::CertInfo;

// Seconds in a day, for times in unix seconds.
constexpr int64_t kDay = 86400;

// A fresh P-256 key pair that frees itself. The deleter is a function pointer and must therefore
// be passed along with the key.
struct Key {
  std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> pkey{::EVP_EC_gen("P-256"), ::EVP_PKEY_free};
};

// Runs one of OpenSSL's PEM writers, which return 1 on success, against a memory BIO and returns
// the text.
std::string toPEM(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&::BIO_free)> bio(::BIO_new(::BIO_s_mem()), ::BIO_free);
  EXPECT_EQ(write(bio.get()), 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, which goes away with bio at the return, so the bytes
  // are copied.
  return std::string(data, static_cast<size_t>(n));
}

// A self-signed certificate whose notAfter is the given time (ASN.1 text
// such as "99991231235959Z" when given, else the unix seconds).
std::string certPEM(const Key& key, int64_t notAfter, const char* notAfterText = nullptr) {
  // X.509 counts versions from zero, so the 2 set below means version 3. Subject and issuer are
  // the same name, and the validity starts 400 days before notAfter.
  std::unique_ptr<X509, decltype(&::X509_free)> x(::X509_new(), ::X509_free);
  ::X509_set_version(x.get(), 2);
  ::ASN1_INTEGER_set(::X509_get_serialNumber(x.get()), 7);
  ::X509_NAME_add_entry_by_txt(::X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("site.test"), -1, -1, 0);
  ::X509_set_issuer_name(x.get(), ::X509_get_subject_name(x.get()));
  ::ASN1_TIME_set(::X509_getm_notBefore(x.get()), static_cast<time_t>(notAfter - 400 * kDay));
  // With a text given, notAfter only serves to place the start of the validity.
  if (notAfterText) {
    EXPECT_EQ(::ASN1_TIME_set_string(::X509_getm_notAfter(x.get()), notAfterText), 1);
  } else {
    ::ASN1_TIME_set(::X509_getm_notAfter(x.get()), static_cast<time_t>(notAfter));
  }
  ::X509_set_pubkey(x.get(), key.pkey.get());
  // Signing comes last because the signature covers all the fields set before. X509_sign returns
  // the signature's length, hence the test for more than 0.
  EXPECT_GT(::X509_sign(x.get(), key.pkey.get(), ::EVP_sha256()), 0);
  return toPEM([&](BIO* b) { return ::PEM_write_bio_X509(b, x.get()); });
}

// The key unencrypted, as no cipher or passphrase is given: a valid PEM block that is not a
// certificate.
std::string keyPEM(const Key& key) {
  return toPEM([&](BIO* b) {
    return ::PEM_write_bio_PrivateKey(b, key.pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// Changes the label in both the BEGIN and the END line, since a PEM block needs the two to agree;
// the encoded certificate stays as it is.
std::string relabel(std::string pem, const std::string& label) {
  pem = base::ReplaceAll(pem, "BEGIN CERTIFICATE", "BEGIN " + label);
  return base::ReplaceAll(pem, "END CERTIFICATE", "END " + label);
}

// Lays out a folder like certbot's, live/<name>/cert.pem, in the test's own temporary folder. The
// tests pass live() to the code under test, so no real certificates are touched.
class CertExpiry : public ::testing::Test {
 protected:
  // The outer folder must exist before the inner one. From the second call on live() is already
  // there and its mkdir fails, which does no harm.
  void put(const std::string& name, const std::string& content) {
    ::mkdir(live().c_str(), 0755);
    ::mkdir((live() + "/" + name).c_str(), 0755);
    testenv::WriteText(live() + "/" + name + "/cert.pem", content);
  }
  std::string live() const { return dir.sub("live"); }

  testenv::TempDir dir;
  // One key signs all certificates of a test; expiry does not depend on it.
  Key key;
};

// Every file is made relative to one reading of the clock. The extra 600 or 3600 seconds keep the
// expected day count steady while the test runs: 3 days and 600 seconds stays 3 for ten minutes.
TEST_F(CertExpiry, EntriesForCertificatesOfEveryKind) {
  const int64_t now = base::Time::Now().Unix();
  put("valid.test", certPEM(key, now + 90 * kDay + 3600));
  put("soon.test", certPEM(key, now + 3 * kDay + 600));
  // Ten minutes short of three days counts as 2, since a day that has begun is not a whole one.
  put("almost.test", certPEM(key, now + 3 * kDay - 600));
  put("today.test", certPEM(key, now - kDay / 2));       // expired half a day ago
  put("expired.test", certPEM(key, now - 3 * kDay / 2));  // expired a day and a half ago
  put("far.test", certPEM(key, 0, "99991231235959Z"));
  // The first block counts, whatever its label; the chain behind it does not.
  put("chain.test", relabel(certPEM(key, now + 10 * kDay + 600), "X509 CERTIFICATE") + certPEM(key, now));
  // The counterpart to chain.test: the first block is the key, and the good certificate behind it
  // is not looked for.
  put("keyfirst.test", keyPEM(key) + certPEM(key, now + 90 * kDay));
  put("garbage.test", "kein Zertifikat\n");
  put("empty.test", "");
  // The PEM frame is complete but its content is no certificate, so this fails at a later stage
  // than garbage.test, which has no block at all.
  put("broken.test", "-----BEGIN CERTIFICATE-----\nTUlJ\n-----END CERTIFICATE-----\n");
  std::string cut = certPEM(key, now + 90 * kDay);
  // Half a certificate with a proper end line: the frame is found, the content breaks off.
  put("cut.test", cut.substr(0, cut.size() / 2) + "\n-----END CERTIFICATE-----\n");
  ::mkdir((live() + "/folder.test").c_str(), 0755);
  ::mkdir((live() + "/folder.test/cert.pem").c_str(), 0755);  // cannot be read as a file

  // Of these 17 names, 14 get an entry. "../live/valid.test", "Valid.TEST" and the empty name give
  // none, while a well-formed name without a readable certificate keeps its entry and carries an
  // error.
  const std::vector<std::string> asked = {"valid.test", "../live/valid.test", "soon.test", "almost.test",
                                          "today.test", "expired.test", "far.test", "chain.test",
                                          "Valid.TEST", "keyfirst.test", "garbage.test", "empty.test",
                                          "broken.test", "cut.test", "folder.test", "missing.test", ""};
  const std::vector<CertInfo> got = hostagent::readCertInfos(asked, live());

  // In the order asked. 253402300799 is the last second of the year 9999 in unix time, matching
  // far.test. Unreadable entries have 0 days, the same as today.test, so only the error tells them
  // apart.
  struct Want {
    std::string name;
    int64_t days;
    bool readable;
  } want[] = {
      {"valid.test", 90, true},    {"soon.test", 3, true},          {"almost.test", 2, true},
      {"today.test", 0, true},     {"expired.test", -1, true},      {"far.test", (253402300799 - now) / kDay, true},
      {"chain.test", 10, true},    {"keyfirst.test", 0, false},     {"garbage.test", 0, false},
      {"empty.test", 0, false},    {"broken.test", 0, false},       {"cut.test", 0, false},
      {"folder.test", 0, false},   {"missing.test", 0, false},
  };
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].Domain, want[i].name);
    // The count can only fall while the test runs. Only far.test is allowed to be one lower, as it
    // has no spare seconds before its next day limit.
    EXPECT_LE(got[i].Days, want[i].days);
    EXPECT_GE(got[i].Days, want[i].days - (want[i].days > 1000 ? 1 : 0));  // a day may turn meanwhile
    if (want[i].readable) {
      EXPECT_EQ(got[i].Error, "");
      EXPECT_FALSE(got[i].Expires.IsZero());
    } else {
      EXPECT_EQ(got[i].Error, "Zertifikat nicht lesbar");
      EXPECT_TRUE(got[i].Expires.IsZero());
    }
  }
  EXPECT_EQ(got[0].Expires.Unix(), now + 90 * kDay + 3600);
  EXPECT_EQ(got[0].Expires.Offset(), base::Time::Now().Offset());  // shown in the server's zone
  EXPECT_EQ(got[5].Expires.UTC().RFC3339(), "9999-12-31T23:59:59Z");

  // The reply's form: the error member only where there is one.
  const std::vector<CertInfo> pair = {got[0], got.back()};
  // Without an expiry the zero time is written out as year 1, so a reader of the reply has to look
  // at the error member first.
  EXPECT_EQ(json::Marshal(pair),
            "[{\"domain\":\"valid.test\",\"expires\":\"" + got[0].Expires.RFC3339Nano() +
                "\",\"days\":90},{\"domain\":\"missing.test\",\"expires\":\"0001-01-01T00:00:00Z\",\"days\":0,"
                "\"error\":\"Zertifikat nicht lesbar\"}]");
}

// certFileExpiry keeps the causes apart, where readCertInfos gave one and the same text for every
// failure in the test above.
TEST_F(CertExpiry, ReadingErrorsSayWhatWentWrong) {
  put("garbage.test", "kein Zertifikat\n");
  put("broken.test", "-----BEGIN CERTIFICATE-----\nTUlJ\n-----END CERTIFICATE-----\n");
  auto missing = hostagent::certFileExpiry(live() + "/missing.test/cert.pem");
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(base::IsNotExist(missing.err)) << missing.err.text();
  auto garbage = hostagent::certFileExpiry(live() + "/garbage.test/cert.pem");
  ASSERT_TRUE(garbage.err);
  EXPECT_EQ(garbage.err.text(), "ungültiges Argument: kein PEM-Block gefunden");
  auto broken = hostagent::certFileExpiry(live() + "/broken.test/cert.pem");
  ASSERT_TRUE(broken.err);
  // Only the beginning is compared; what may follow it is left open.
  EXPECT_EQ(broken.err.text().rfind("Zertifikat nicht lesbar", 0), 0u) << broken.err.text();
}

// Cutting toward zero makes the last day before and the first day after expiry both 0: half a day
// left and half a day over give the same count.
TEST(CertDays, WholeDaysCutTowardZero) {
  const base::Time now = base::Time::FromUnix(1700000000, 250000000);
  // The days go through a double, which is exact for whole nanoseconds up to 2^53. 60 days are
  // 5.184e15 and fit below that; 1.0 - 1e-9 days is 86400 nanoseconds short of a day and so counts
  // as 0.
  auto at = [&](double days) {
    return now.Add(std::chrono::nanoseconds(static_cast<int64_t>(days * 86400e9)));
  };
  struct Case {
    double left;
    int64_t days;
  } cases[] = {{59.9, 59}, {60, 60}, {0.5, 0}, {0, 0}, {-0.5, 0}, {-1.5, -1}, {-1, -1}, {1.0 - 1e-9, 0}};
  for (const auto& c : cases) EXPECT_EQ(hostagent::daysLeft(at(c.left), now), c.days) << c.left;
  // one nanosecond short of two days
  EXPECT_EQ(hostagent::daysLeft(now.Add(std::chrono::hours(48) - std::chrono::nanoseconds(1)), now), 1);
  // From year 1 to now are 63835596800 seconds, or 738837 days and 80000 seconds. In nanoseconds
  // that is about 6.4e19, beyond the 9.2e18 an int64_t can hold.
  EXPECT_EQ(hostagent::daysLeft(base::Time(), now), -738837);  // the zero time, without overflow
}

// Asks through the registered action instead of the functions behind it, so parameters and reply
// pass through JSON. Test mode makes the answers samples, with no certificate files needed.
class ExpiryAction : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PANEL_DRYRUN", "1", 1);
    hostagent::Init();
  }
  void TearDown() override { ::unsetenv("PANEL_DRYRUN"); }

  // Uses EXPECT throughout, because gtest's ASSERT macros return without a value and so cannot
  // stand in a function that returns one.
  static std::vector<CertInfo> ask(const std::string& params) {
    const agent::Handler* h = agent::Lookup("ssl.expiry");
    EXPECT_NE(h, nullptr);
    auto r = agent::safeCall(*h, json::Raw(params));
    EXPECT_FALSE(r.err) << r.err.text();
    std::vector<CertInfo> out;
    EXPECT_FALSE(json::Unmarshal(r.value.text, out)) << r.value.text;
    return out;
  }
};

TEST_F(ExpiryAction, TestModeSamplesByPosition) {
  const int64_t before = base::Time::Now().Unix();
  auto got = ask(R"({"domains":["a.test","b.test","c.test","d.test"]})");
  ASSERT_EQ(got.size(), 4u);
  // The first sample expires 60 days ahead but reads 59: by the time the days are counted slightly
  // less than 60 are left, and the rest is cut.
  const int64_t want[] = {59, 9, -40, -90};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Days, want[i]) << got[i].Domain;
    EXPECT_EQ(got[i].Error, "");
  }
  // The action reads the clock at some moment between before and now, so its expiry must lie 60
  // days after a point in that span.
  EXPECT_GE(got[0].Expires.Unix(), before + 60 * kDay);
  EXPECT_LE(got[0].Expires.Unix(), base::Time::Now().Unix() + 60 * kDay);

  // An invalid name keeps its place: the others move to later offsets.
  got = ask(R"({"Domains":["kaputt","a.test","..","b.test"]})");
  // a.test was asked at position 1 and gets the second sample, 9 days; b.test at position 3 gets
  // the fourth, -90. The member name with a capital letter is accepted too.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Domain, "a.test");
  EXPECT_EQ(got[0].Days, 9);
  EXPECT_EQ(got[1].Domain, "b.test");
  EXPECT_EQ(got[1].Days, -90);
}

TEST_F(ExpiryAction, EmptyRequestsAndUndecodableOnes) {
  const agent::Handler* h = agent::Lookup("ssl.expiry");
  ASSERT_NE(h, nullptr);
  // Nothing to report is an empty list, not null and not an error, whether the parameters are
  // absent, the list is empty or null, or its one name is dropped as invalid.
  for (const char* params : {"", "{}", R"({"domains":[]})", R"({"domains":null})", R"({"domains":["x"]})"}) {
    auto r = agent::safeCall(*h, json::Raw(params));
    ASSERT_FALSE(r.err) << params;
    EXPECT_EQ(r.value.text, "[]") << params;
  }
  // Parameters that are valid JSON but of the wrong type, at the top, for the list or inside it,
  // are refused as a whole.
  for (const char* params : {"[1]", R"({"domains":"a.test"})", R"({"domains":[1]})"}) {
    auto r = agent::safeCall(*h, json::Raw(params));
    ASSERT_TRUE(r.err) << params;
    EXPECT_EQ(r.err.text(), "ungültige Parameter");
  }
}

}  // namespace
