// Which certificate a mail or FTP service takes, and opening firewall ports
// only while ufw is active, read from its untranslated status line.
#include <cstdlib>

#include <gtest/gtest.h>

#include "hosting/hostagent/certs/acme_root.h"
#include "hosting/hostagent/certs/cert_paths.h"
#include "hosting/hostagent/net/open_firewall.h"
#include "support/testenv.h"
#include "support/text_writer.h"

namespace {

using Log = testenv::TextWriter;

// Restores an environment variable as it was.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
  }
  ~EnvGuard() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(MailCertPaths, PanelPairUnlessLetsEncryptHasOne) {
  EnvGuard etc("PANEL_ETC");
  ::setenv("PANEL_ETC", "/srv/etc", 1);
  using Pair = std::pair<std::string, std::string>;
  const Pair own{"/srv/etc/tls/cert.pem", "/srv/etc/tls/key.pem"};
  EXPECT_EQ(hostagent::certPaths(""), own);
  EXPECT_EQ(hostagent::certPaths("no-cert-here.invalid"), own);
  ::setenv("PANEL_ETC", "", 1);
  EXPECT_EQ(hostagent::certPaths(""), (Pair{"/etc/kovra/tls/cert.pem", "/etc/kovra/tls/key.pem"}));
}

TEST(MailAcmeRoot, BelowTheWebRoot) {
  EnvGuard www("PANEL_WWW");
  ::unsetenv("PANEL_WWW");
  EXPECT_EQ(hostagent::acmeRoot(), "/var/www/.kovra-acme");
  ::setenv("PANEL_WWW", "/srv/www", 1);
  EXPECT_EQ(hostagent::acmeRoot(), "/srv/www/.kovra-acme");
}

class MailFirewall : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("PANEL_DRYRUN"); }
  // A ufw on PATH that records its arguments and answers `status` with
  // `answer`, in English only under LC_ALL=C (as the real one translates it).
  void fakeUfw(const std::string& answer) {
    testenv::WriteText(bin.sub("ufw"),
                       "#!/bin/sh\necho \"$*\" >>" + bin.sub("calls") +
                           "\nif [ \"$1\" = status ]; then\n  if [ \"$LC_ALL\" = C ]; then echo '" + answer +
                           "'; else echo 'Statut : actif'; fi\nfi\n",
                       0755);
  }
  std::string calls() { return testenv::ReadText(bin.sub("calls")); }
  void open() {
    ::setenv("PATH", bin.path().c_str(), 1);
    ::setenv("LANG", "fr_FR.UTF-8", 1);
    ::unsetenv("LC_ALL");
    hostagent::openFirewall(log, {"25/tcp", "40000:40100/tcp"});
  }
  EnvGuard path{"PATH"}, lang{"LANG"}, all{"LC_ALL"}, dry{"PANEL_DRYRUN"};
  testenv::TempDir bin;
  Log log;
};

TEST_F(MailFirewall, ActiveFirewallOpensEachPort) {
  fakeUfw("Status: active");
  open();
  EXPECT_EQ(calls(), "status\nallow 25/tcp\nallow 40000:40100/tcp\n");
  EXPECT_NE(log.text.find("$ ufw allow 25/tcp\n"), std::string::npos) << log.text;
  EXPECT_EQ(log.text.find("status"), std::string::npos) << "the status query is not logged";
}

TEST_F(MailFirewall, InactiveMissingOrTestModeOpensNothing) {
  fakeUfw("Status: inactive");
  open();
  EXPECT_EQ(calls(), "status\n");
  ::unlink(bin.sub("calls").c_str());
  ::unlink(bin.sub("ufw").c_str());
  open();  // no ufw at all
  fakeUfw("Status: active");
  ::setenv("PANEL_DRYRUN", "1", 1);
  open();
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(log.text, "");
}

}  // namespace
