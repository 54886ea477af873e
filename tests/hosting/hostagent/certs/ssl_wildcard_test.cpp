// ssl.wildcard in test mode: what it refuses before a job starts, the
// provider it records for the domain, certbot's command line with this
// program as its hooks, and the site applied with its own certificate.
#include "hosting/hostagent/certs/ssl_wildcard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/dns/dns_api.h"
#include "hosting/hostagent/init.h"
#include "hosting/hostagent/sites/tpl_data.h"
#include "hosting/hostagent/sites/vhost.h"
#include "support/agent_call.h"
#include "support/testenv.h"

namespace {

namespace json = base::json;
using hostagent::DomainSpec;

// The hooks on certbot's command line name the running program, which is the test binary here.
// readlink adds no terminating zero, so the string is built from the returned length; a failure
// gives an empty path.
std::string ownPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

class SSLWildcard : public ::testing::Test {
 protected:
  // PANEL_ETC is redirected as well, because the DNS providers with their keys are kept in
  // etc/dns-api.json. The variables come before Init, and log before log/jobs, since mkdir makes
  // one level only.
  void SetUp() override {
    ::setenv("PANEL_DRYRUN", "1", 1);
    ::setenv("PANEL_WWW", dir.sub("www").c_str(), 1);
    ::setenv("PANEL_LOG", dir.sub("log").c_str(), 1);
    ::setenv("PANEL_ETC", dir.sub("etc").c_str(), 1);
    ::mkdir(dir.sub("log").c_str(), 0755);
    ::mkdir(dir.sub("log/jobs").c_str(), 0750);
    agent::Init();
    hostagent::Init();
  }
  void TearDown() override {
    for (const char* v : {"PANEL_DRYRUN", "PANEL_WWW", "PANEL_LOG", "PANEL_ETC"}) ::unsetenv(v);
  }

  // Loads, changes and saves, so entries stored earlier survive. The ASSERT leaves only this
  // helper, not the test that called it; a key that was not saved would show there as a failed
  // job.
  static void storeKey(const std::string& provider) {
    hostagent::DNSAPI api = hostagent::loadDNSAPI().value;
    api.Providers[provider].Key = "a-stored-key-0123456789";
    ASSERT_FALSE(hostagent::saveDNSAPI(api));
  }

  // Meant for a comparison before and after, as other tests in the process may have left jobs
  // behind.
  static size_t jobCount() {
    auto r = testenv::callAction("job.list", "");
    std::vector<agent::Job> jobs;
    EXPECT_FALSE(json::Unmarshal(r.value.text, jobs));
    return jobs.size();
  }

  // Expects the action to be accepted and then polls job.get, sleeping 5 ms up to 1000 times. A
  // job that never ends comes back with the status "running" and fails the caller's status check.
  static agent::Job wildcard(const std::string& params) {
    auto r = testenv::callAction("ssl.wildcard", params);
    EXPECT_FALSE(r.err) << r.err.text();
    struct Reply {
      std::string Job;
      static constexpr auto jsonFields() { return std::tuple{json::field("job", &Reply::Job)}; }
    } reply;
    EXPECT_FALSE(json::Unmarshal(r.value.text, reply));
    EXPECT_EQ(r.value.text, "{\"job\":\"" + reply.Job + "\"}");
    agent::Job job;
    for (int i = 0; i < 1000; ++i) {
      auto got = testenv::callAction("job.get", "{\"id\":\"" + reply.Job + "\"}");
      EXPECT_FALSE(json::Unmarshal(got.value.text, job));
      if (job.Status != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return job;
  }

  // Gives the byte count that the log line for the site file should show. Validation works on the
  // copy, so the same description can be measured again.
  static size_t vhostSize(DomainSpec s) {
    EXPECT_FALSE(s.validate());
    return hostagent::renderVhost(hostagent::newTplData(s)).size();
  }

  testenv::TempDir dir;
};

// A provider of the wrong type is refused here, but one without a key is not: that is only found
// out inside the job, as the last test shows. The localhost case also has a bad address, and the
// domain error wins.
TEST_F(SSLWildcard, RefusalsStartNoJob) {
  struct Case {
    std::string params, error;
  } cases[] = {
      {"[1]", "ungültige Parameter"},
      {R"({"domain":"a.test","php":"8.2","email":"a@b.de","provider":7})", "ungültige Parameter"},
      {R"({"domain":"a.test","php":"8.2","email":"a@b.de","force":"ja"})", "ungültige Parameter"},
      {R"({"domain":"localhost","php":"8.2","email":"x"})", "ungültiger Domainname"},
      {R"({"domain":"a.test","php":"7.4","email":"a@b.de"})", "PHP-Version 7.4 ist nicht installiert"},
      {R"({"domain":"a.test","php":"8.2","email":"admin@localhost","provider":"ionos"})",
       "ungültige E-Mail-Adresse"},
      {R"({"domain":"a.test","php":"8.2","email":"a@b.de -d evil.example","provider":"ionos"})",
       "ungültige E-Mail-Adresse"},
      {R"({"domain":"a.test","php":"8.2","provider":"ionos"})", "ungültige E-Mail-Adresse"},
  };
  const size_t before = jobCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = testenv::callAction("ssl.wildcard", c.params);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), c.error);
  }
  // The count is compared with the one from before the loop, not with zero.
  EXPECT_EQ(jobCount(), before);
}

TEST_F(SSLWildcard, JobRecordsTheProviderRunsCertbotWithItsHooksAndAppliesTheSite) {
  // Without a stored key the job would fail before it reaches certbot.
  storeKey("cloudflare");
  testing::internal::CaptureStderr();
  // cert_name says that the site has been using the certificate of example.test. The job has to
  // drop that and end with one named after the site itself.
  const agent::Job job = wildcard(
      R"({"domain":" Shop.Example.TEST ","php":"8.2","cert_name":"example.test","email":"admin@example.de",)"
      R"("provider":"cloudflare"})");
  const std::string logged = testing::internal::GetCapturedStderr();

  EXPECT_EQ(job.Type, "ssl.wildcard");
  EXPECT_EQ(job.Title, "Wildcard-Zertifikat für *.shop.example.test");
  EXPECT_FALSE(job.Cancel);
  ASSERT_EQ(job.Status, "done") << job.Error << "\n" << job.Log;
  EXPECT_EQ(job.Result.text, "null");
  const std::string exe = ownPath();
  // The log opens with a sentence naming the provider, followed by the command. Both hooks are
  // this program with a different last word, auth or cleanup, and the certificate covers the name
  // itself and everything one level below it.
  const std::string certbot =
      "Hole Wildcard-Zertifikat für shop.example.test und *.shop.example.test über Cloudflare (DNS-Prüfung, "
      "dauert 1–4 Minuten) …\n"
      "$ certbot certonly --manual --preferred-challenges dns --non-interactive --agree-tos -m admin@example.de "
      "--manual-auth-hook " + exe + " acme-hook auth --manual-cleanup-hook " + exe +
      " acme-hook cleanup --cert-name shop.example.test --keep-until-expiring --expand -d shop.example.test -d "
      "*.shop.example.test\n";
  EXPECT_EQ(job.Log.rfind(certbot, 0), 0u) << job.Log;
  // In test mode the command is also reported on the agent's stderr with the "[test]" mark.
  EXPECT_NE(logged.find("[test] certbot certonly --manual"), std::string::npos) << logged;
  EXPECT_NE(job.Log.find("$ nginx -t\n"), std::string::npos) << job.Log;
  EXPECT_NE(job.Log.find("\nFertig.\n"), std::string::npos);
  // The choice is recorded under the cleaned-up name, in lower case and without the spaces of the
  // request.
  EXPECT_EQ(hostagent::loadDNSAPI().value.Domains.at("shop.example.test"), "cloudflare");
  // The site serves its own certificate now, not its parent's.
  DomainSpec own;
  own.Domain = "shop.example.test";
  own.PHP = "8.2";
  own.SSL = true;
  // Differs from own in the certificate name only, so a difference in size comes from the
  // certificate paths.
  DomainSpec onParent = own;
  onParent.CertName = "example.test";
  // Guards the next check: with equal sizes the byte count would not show which certificate the
  // site file uses.
  ASSERT_NE(vhostSize(own), vhostSize(onParent));
  EXPECT_NE(logged.find("[test] schreibe /etc/nginx/sites-available/kovra-shop.example.test.conf (" +
                        std::to_string(vhostSize(own)) + " Bytes)"),
            std::string::npos)
      << logged;

  // Runs in the same test because it needs the key stored above. This time the domain is the
  // parent, so the names are example.test and *.example.test.
  const agent::Job forced = wildcard(
      R"({"domain":"example.test","php":"8.2","email":"admin@example.de","provider":"cloudflare","force":true})");
  ASSERT_EQ(forced.Status, "done") << forced.Error;
  EXPECT_NE(forced.Log.find(" --force-renewal --expand -d example.test -d *.example.test\n"), std::string::npos)
      << forced.Log;
  EXPECT_EQ(forced.Log.find("--keep-until-expiring"), std::string::npos);
}

// storeKey is not called here and the etc folder is new, so no provider has a key, whether its
// name is empty or filled in. The request itself is accepted; the refusal appears as the job's
// error and in its log.
TEST_F(SSLWildcard, ProviderWithoutKeyFailsTheJob) {
  for (const char* provider : {"", "ionos", "route53"}) {
    SCOPED_TRACE(provider);
    const agent::Job job = wildcard(std::string(R"({"domain":"example.test","php":"8.2","email":"a@b.de","provider":")") +
                                    provider + "\"}");
    EXPECT_EQ(job.Status, "failed");
    EXPECT_EQ(job.Error, "bitte zuerst den DNS-Anbieter mit API-Schlüssel einrichten");
    EXPECT_NE(job.Log.find("FEHLER: bitte zuerst den DNS-Anbieter mit API-Schlüssel einrichten"), std::string::npos);
    // No mention of certbot means that the job stopped before building or running the command.
    EXPECT_EQ(job.Log.find("certbot"), std::string::npos) << job.Log;
  }
  // The failed jobs must not have recorded a provider for the domain either, which would have
  // created this file.
  EXPECT_FALSE(base::FileExists(dir.sub("etc/dns-api.json")));
}

}  // namespace
