#include "web/cert.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ctime>

#include "base/files.h"
#include "support/testenv.h"

namespace {

// PANEL_ETC pointed at a throw-away folder for the test's life.
class EtcDir {
 public:
  EtcDir() {
    const char* old = std::getenv("PANEL_ETC");
    if (old) old_ = old;
    ::setenv("PANEL_ETC", dir_.path().c_str(), 1);
  }
  ~EtcDir() {
    if (old_) {
      ::setenv("PANEL_ETC", old_->c_str(), 1);
    } else {
      ::unsetenv("PANEL_ETC");
    }
  }
  std::string tls() const { return dir_.sub("tls"); }
  std::string file(const std::string& name) const { return tls() + "/" + name; }

 private:
  testenv::TempDir dir_;
  std::optional<std::string> old_;
};

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct CertFacts {
  std::vector<std::string> dns, ips;
  std::string subject;
  time_t notBefore = 0, notAfter = 0;
  uint32_t keyUsage = 0, extKeyUsage = 0;
  bool basicConstraints = true;
  bool selfSigned = false;
  bool serialBelow2to62 = false;
};

time_t asTime(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return ::timegm(&tm);
}

CertFacts inspect(const std::string& pem) {
  CertFacts f;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) return f;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      f.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)), ASN1_STRING_length(g->d.dNSName));
    } else if (g->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = "";
      int len = ASN1_STRING_length(g->d.iPAddress);
      ::inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), text, sizeof text);
      f.ips.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(names);
  char subject[512];
  X509_NAME_oneline(X509_get_subject_name(x), subject, sizeof subject);
  f.subject = subject;
  f.notBefore = asTime(X509_get0_notBefore(x));
  f.notAfter = asTime(X509_get0_notAfter(x));
  f.keyUsage = X509_get_key_usage(x);
  f.extKeyUsage = X509_get_extended_key_usage(x);
  f.basicConstraints = X509_get_ext_by_NID(x, NID_basic_constraints, -1) >= 0;
  EVP_PKEY* pub = X509_get0_pubkey(x);
  f.selfSigned = pub && X509_verify(x, pub) == 1 && X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0;
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  f.serialBelow2to62 = serial && BN_num_bits(serial) <= 62 && !BN_is_negative(serial);
  BN_free(serial);
  X509_free(x);
  return f;
}

std::string hostName() {
  char buf[256] = "";
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(Cert, FirstStartCreatesASelfSignedPairAndTheNextKeepsIt) {
  EtcDir etc;
  const time_t before = ::time(nullptr);
  testing::internal::CaptureStderr();
  auto created = web::loadOrCreateCert();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(created.err) << created.err.text();
  EXPECT_NE(log.find("Erzeuge selbstsigniertes Zertifikat in " + etc.tls()), std::string::npos) << log;

  EXPECT_EQ(modeOf(etc.tls()), 0700u);
  EXPECT_EQ(modeOf(etc.file("cert.pem")), 0644u);
  EXPECT_EQ(modeOf(etc.file("key.pem")), 0600u);
  const std::string cert = testenv::ReadText(etc.file("cert.pem"));
  const std::string key = testenv::ReadText(etc.file("key.pem"));
  EXPECT_EQ(created.value.certPEM, cert);
  EXPECT_EQ(created.value.keyPEM, key);
  EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(key.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << "SEC 1 form";
  EXPECT_FALSE(base::FileExists(etc.file("cert.pem.bak"))) << "nothing stood there to keep";

  CertFacts f = inspect(cert);
  EXPECT_TRUE(f.selfSigned);
  EXPECT_TRUE(f.serialBelow2to62);
  EXPECT_NE(std::find(f.dns.begin(), f.dns.end(), "localhost"), f.dns.end());
  if (!hostName().empty()) {
    EXPECT_EQ(f.dns.front(), hostName());
    EXPECT_NE(f.subject.find("CN=" + hostName()), std::string::npos) << f.subject;
  }
  EXPECT_NE(f.subject.find("O=Tarvolo"), std::string::npos) << f.subject;
  ASSERT_FALSE(f.ips.empty());
  EXPECT_EQ(f.ips.front(), "127.0.0.1");
  EXPECT_EQ(f.ips, web::localIPs());
  EXPECT_NEAR(static_cast<double>(f.notBefore), static_cast<double>(before - 3600), 60.0) << "an hour before now";
  struct tm nowTm, untilTm;
  ::gmtime_r(&before, &nowTm);
  ::gmtime_r(&f.notAfter, &untilTm);
  EXPECT_EQ(untilTm.tm_year, nowTm.tm_year + 10);
  EXPECT_EQ(f.keyUsage, static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(f.extKeyUsage, static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_FALSE(f.basicConstraints);

  testing::internal::CaptureStderr();
  auto again = web::loadOrCreateCert();
  log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(again.err);
  EXPECT_EQ(log, "") << "a loadable pair is used silently";
  EXPECT_EQ(testenv::ReadText(etc.file("cert.pem")), cert);
  EXPECT_EQ(testenv::ReadText(etc.file("key.pem")), key);
  EXPECT_EQ(again.value.certPEM, cert);
}

TEST(Cert, AKeyOfAnotherPairIsReplacedAndTheOldFilesKept) {
  std::string foreignKey;
  {
    EtcDir other;
    ASSERT_FALSE(web::loadOrCreateCert().err);
    foreignKey = testenv::ReadText(other.file("key.pem"));
  }
  EtcDir etc;
  testing::internal::CaptureStderr();
  auto first = web::loadOrCreateCert();
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(first.err);
  const std::string oldCert = first.value.certPEM;
  testenv::WriteText(etc.file("key.pem"), foreignKey, 0600);
  EXPECT_TRUE(web::loadX509KeyPair(etc.file("cert.pem"), etc.file("key.pem")).err);

  testing::internal::CaptureStderr();
  auto replaced = web::loadOrCreateCert();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(replaced.err) << replaced.err.text();
  EXPECT_NE(log.find("Erzeuge selbstsigniertes Zertifikat"), std::string::npos);
  EXPECT_NE(replaced.value.certPEM, oldCert);
  EXPECT_NE(replaced.value.keyPEM, foreignKey);
  EXPECT_FALSE(web::loadX509KeyPair(etc.file("cert.pem"), etc.file("key.pem")).err) << "the new pair matches";
  EXPECT_EQ(testenv::ReadText(etc.file("cert.pem.bak")), oldCert);
  EXPECT_EQ(testenv::ReadText(etc.file("key.pem.bak")), foreignKey);
  EXPECT_EQ(modeOf(etc.file("key.pem.bak")), 0600u) << "the kept key stays private";
}

TEST(Cert, AnAdministratorsPairIsUsedAsItIs) {
  std::string cert, key;
  {
    EtcDir other;
    ASSERT_FALSE(web::loadOrCreateCert().err);
    cert = testenv::ReadText(other.file("cert.pem"));
    key = testenv::ReadText(other.file("key.pem"));
  }
  EtcDir etc;
  ASSERT_FALSE(base::MkdirAll(etc.tls(), 0755));
  // A chain: the leaf followed by a further certificate.
  testenv::WriteText(etc.file("cert.pem"), cert + cert, 0644);
  testenv::WriteText(etc.file("key.pem"), key, 0640);
  auto loaded = web::loadOrCreateCert();
  ASSERT_FALSE(loaded.err) << loaded.err.text();
  EXPECT_EQ(loaded.value.certPEM, cert + cert);
  EXPECT_EQ(modeOf(etc.file("key.pem")), 0640u) << "never rewritten";
  EXPECT_FALSE(base::FileExists(etc.file("cert.pem.bak")));
}

TEST(Cert, BrokenFilesAreNoPair) {
  EtcDir etc;
  ASSERT_FALSE(base::MkdirAll(etc.tls(), 0700));
  testenv::WriteText(etc.file("cert.pem"), "not a certificate", 0644);
  testenv::WriteText(etc.file("key.pem"), "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", 0600);
  EXPECT_TRUE(web::loadX509KeyPair(etc.file("cert.pem"), etc.file("key.pem")).err);
  EXPECT_TRUE(web::loadX509KeyPair(etc.file("missing.pem"), etc.file("key.pem")).err);
}

TEST(Cert, LocalIPsStartWithLoopbackAndHoldNoOtherLoopback) {
  auto ips = web::localIPs();
  ASSERT_FALSE(ips.empty());
  EXPECT_EQ(ips.front(), "127.0.0.1");
  for (size_t i = 1; i < ips.size(); ++i) {
    EXPECT_NE(ips[i].rfind("127.", 0), 0u) << ips[i];
    EXPECT_NE(ips[i], "::1");
  }
}

}  // namespace
