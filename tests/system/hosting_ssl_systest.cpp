// Webroot certificates for real: the agent as root runs certbot against a
// local ACME authority (pebble), which fetches the challenge through the
// machine's nginx on port 80; the site is then served over HTTPS with the
// issued certificate, and ssl.expiry reads it back.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "agent/call.h"
#include "agent/jobs.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "hosting/hostagent/certs/cert_expiry.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/sites/domains.h"
#include "hosting/hostagent/certs/ssl_issue.h"
#include "support/acme.h"
#include "support/agent_process.h"
#include "support/machine.h"
#include "support/stack.h"
#include "support/testenv.h"

namespace {

namespace json = base::json;
using hostagent::CertInfo;
using hostagent::DomainSpec;
using systest::HttpGet;
using systest::WaitFor;
using systest::WebServers;

constexpr const char* kSSLSite = "kovra-ssl.test";
constexpr const char* kSSLFailing = "kovra-sslfail.test";
constexpr const char* kSSLSecond = "kovra-ssl2.test";
constexpr const char* kSSLEmail = "admin@kovra-ssl.test";
const char* const kSSLUsers[] = {"w_kovra_ssl_test", "w_kovra_sslfail_test", "w_kovra_ssl2_test"};

// Whether an enabled nginx site claims the default server of port 80.
bool hasDefaultServer() {
  systest::Ran r = systest::RunTool("grep", {"-Rl", "default_server", "/etc/nginx/sites-enabled/"});
  return r.status == 0;
}

class SSLSystem : public systest::StackTest<SSLSystem> {
 protected:
  static void SetUpTestSuite() {
    stack = systest::Stack::Open(
        {.asRoot = "runs certbot and drives the machine's nginx",
         .tools = {"openssl", "curl", "certbot", "pebble", "pebble-challtestsrv", "useradd", "runuser"}},
        systest::kWeb, {std::begin(kSSLUsers), std::end(kSSLUsers)}, [](systest::Stack& s) -> std::string {
          for (const char* name : {kSSLSite, kSSLFailing, kSSLSecond}) {
            const std::string live = std::string("/etc/letsencrypt/live/") + name;
            if (base::FileExists(live)) return live + " exists already";
          }
          if (base::Error e = s.startPebble()) return "pebble does not start: " + e.text();
          // Names that no site serves must not reach a site's challenge
          // folder (Debian's default site serves /var/www/html).
          if (!hasDefaultServer()) {
            testenv::WriteText("/etc/nginx/sites-enabled/000-kovra-systest-404.conf",
                               "server { listen 80 default_server; listen [::]:80 default_server; return 404; }\n");
            if (!s.reloadNginx()) return "nginx does not take its own default server";
          }
          s.startAgent();
          return "";
        });
  }

  static DomainSpec site(const std::string& domain) {
    DomainSpec s;
    s.Domain = domain;
    s.PHP = "8.2";
    return s;
  }

  static base::Error apply(const DomainSpec& spec) {
    const int ready = WebServers::fpmReadyCount();
    base::Error e = agent::Call("domain.apply", spec);
    if (!e) {
      EXPECT_TRUE(WebServers::waitFpmReady(ready)) << "PHP-FPM did not come back after the reload";
    }
    return e;
  }

  // Starts ssl.issue for the description; the job's id.
  static std::string startIssue(const DomainSpec& spec, bool force = false) {
    hostagent::CertRequest req;
    static_cast<DomainSpec&>(req) = spec;
    req.Email = kSSLEmail;
    req.Force = force;
    json::Object reply;
    base::Error e = agent::Call("ssl.issue", req, reply);
    EXPECT_FALSE(e) << e.text();
    std::string id;
    if (reply.has("job")) (void)json::Unmarshal(reply.members().at("job").text, id);
    return id;
  }

  // job.get until the job has ended.
  static agent::Job waitJob(const std::string& id) {
    agent::Job job;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < end) {
      if (base::Error got = agent::Call("job.get", json::Object().set("id", id), job)) {
        ADD_FAILURE() << got.text();
        break;
      }
      if (job.Status != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return job;
  }

  static agent::Job issue(const DomainSpec& spec, bool force = false) { return waitJob(startIssue(spec, force)); }

  // GET over HTTPS, trusting only the root that pebble issues under.
  static systest::Ran https(const std::string& host) {
    return systest::RunTool("curl", {"-sS", "-D", "-", "--max-time", "10", "--cacert", stack->pebble().issuingRoot(),
                                     "--resolve", host + ":443:127.0.0.1", "https://" + host + "/"});
  }

  // The same until the reply satisfies want (nginx takes a reload in its own time).
  static systest::Ran httpsUntil(const std::string& host, const std::function<bool(const systest::Ran&)>& want) {
    systest::Ran r;
    (void)WaitFor([&] { return want(r = https(host)); });
    return r;
  }

  static std::string liveFile(const std::string& name, const std::string& file) {
    return "/etc/letsencrypt/live/" + name + "/" + file;
  }

  // The notAfter time and the names of a certificate, as openssl reads them.
  static std::string x509(const std::string& name, const std::vector<std::string>& what) {
    std::vector<std::string> args = {"x509", "-noout", "-in", liveFile(name, "cert.pem")};
    args.insert(args.end(), what.begin(), what.end());
    return systest::RunTool("openssl", args).output;
  }
};

TEST_F(SSLSystem, IssuesACertificateThroughNginxAndServesTheSiteOverHTTPS) {
  const std::string domain = kSSLSite;
  base::Error e = apply(site(domain));
  ASSERT_FALSE(e) << e.text();
  ASSERT_TRUE(WaitFor([&] { return HttpGet(domain, "/").body.find("<h1>kovra-ssl.test</h1>") != std::string::npos; }));

  // A link the site user planted where challenge files used to go.
  const std::string outside = stack->scratch().sub("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string user = hostagent::SysUser(domain);
  ASSERT_EQ(systest::RunTool("runuser", {"-u", user, "--", "ln", "-s", outside,
                                         stack->www() + "/" + domain + "/public/.well-known"})
                .status,
            0);

  agent::Job job = issue(site(domain));
  ASSERT_EQ(job.Status, "done") << job.Error << "\n" << job.Log << "\n" << stack->pebble().log();
  EXPECT_EQ(job.Title, "SSL-Zertifikat für kovra-ssl.test");
  EXPECT_EQ(job.Result.text, R"({"domain":"kovra-ssl.test","ssl":true})");
  EXPECT_EQ(job.Log.rfind("$ certbot certonly --webroot -w " + stack->www() + "/.kovra-acme --non-interactive", 0),
            0u)
      << job.Log;
  EXPECT_NE(job.Log.find("$ nginx -t\n"), std::string::npos) << job.Log;
  EXPECT_TRUE(base::FileExists(liveFile(domain, "fullchain.pem")));
  EXPECT_NE(x509(domain, {"-issuer"}).find("Pebble"), std::string::npos);
  // certbot, as root, never went through the site user's folder.
  EXPECT_TRUE(systest::RunTool("find", {outside, "-mindepth", "1"}).output.empty());
  auto acme = systest::OwnerOf(stack->www() + "/.kovra-acme/.well-known/acme-challenge");
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->user + ":" + acme->group, "root:root");

  // Plain HTTP now sends the visitor to HTTPS, which serves the site with HSTS
  // (once nginx has taken the reload).
  systest::HttpReply plain;
  EXPECT_TRUE(WaitFor([&] { return (plain = HttpGet(domain, "/")).status == 301; })) << plain.head;
  EXPECT_NE(plain.head.find("Location: https://kovra-ssl.test/"), std::string::npos) << plain.head;
  systest::Ran page = httpsUntil(domain, [](const systest::Ran& r) { return r.status == 0; });
  ASSERT_EQ(page.status, 0) << page.output;
  EXPECT_NE(page.output.find("HTTP/2 200"), std::string::npos) << page.output;
  EXPECT_NE(base::ToLower(page.output).find("strict-transport-security: max-age=31536000"), std::string::npos)
      << page.output;
  EXPECT_NE(page.output.find("<h1>kovra-ssl.test</h1>"), std::string::npos);

  // Without HSTS as configured for the site.
  DomainSpec noHSTS = site(domain);
  noHSTS.SSL = noHSTS.NoHSTS = true;
  e = apply(noHSTS);
  ASSERT_FALSE(e) << e.text();
  page = httpsUntil(domain, [](const systest::Ran& r) {
    return r.status == 0 && base::ToLower(r.output).find("strict-transport-security") == std::string::npos;
  });
  ASSERT_EQ(page.status, 0) << page.output;
  EXPECT_EQ(base::ToLower(page.output).find("strict-transport-security"), std::string::npos) << page.output;

  // ssl.expiry reads the issued certificate; invalid names are dropped.
  std::vector<CertInfo> infos;
  e = agent::Call("ssl.expiry", json::Object().set("domains", std::vector<std::string>{
                                                                   domain, "../live/" + domain, "kovra-none.test"}),
                  infos);
  ASSERT_FALSE(e) << e.text();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].Domain, domain);
  EXPECT_EQ(infos[0].Error, "");
  const std::string enddate = x509(domain, {"-enddate", "-dateopt", "iso_8601"});  // notAfter=2030-12-15 10:00:00Z
  auto notAfter = base::Time::ParseRFC3339(
      base::ReplaceAll(base::TrimSpace(base::ReplaceAll(enddate, "notAfter=", "")), " ", "T"));
  ASSERT_FALSE(notAfter.err) << enddate;
  EXPECT_EQ(infos[0].Expires.Unix(), notAfter.value.Unix());
  const int64_t days = hostagent::daysLeft(notAfter.value, base::Time::Now());
  EXPECT_GE(infos[0].Days, days);
  EXPECT_LE(infos[0].Days, days + 1);
  EXPECT_GT(infos[0].Days, 0);
  EXPECT_EQ(infos[1].Domain, "kovra-none.test");
  EXPECT_EQ(infos[1].Error, "Zertifikat nicht lesbar");
  EXPECT_EQ(infos[1].Days, 0);
  EXPECT_TRUE(infos[1].Expires.IsZero());

  // www added to a site with HTTPS: the next issue extends the certificate.
  DomainSpec withWWW = site(domain);
  withWWW.SSL = withWWW.WWW = true;
  e = apply(withWWW);
  ASSERT_FALSE(e) << e.text();
  ASSERT_TRUE(WaitFor([&] { return HttpGet("www." + domain, "/").status == 301; }));
  const std::string serial = x509(domain, {"-serial"});
  job = issue(withWWW);
  ASSERT_EQ(job.Status, "done") << job.Error << "\n" << job.Log;
  EXPECT_NE(x509(domain, {"-ext", "subjectAltName"}).find("DNS:www.kovra-ssl.test"), std::string::npos);
  page = httpsUntil("www." + domain, [](const systest::Ran& r) { return r.status == 0; });
  ASSERT_EQ(page.status, 0) << page.output;
  EXPECT_NE(page.output.find("<h1>kovra-ssl.test</h1>"), std::string::npos) << page.output;

  // A forced renewal replaces a certificate that is still valid.
  const std::string extended = x509(domain, {"-serial"});
  EXPECT_NE(extended, serial);
  job = issue(withWWW, true);
  ASSERT_EQ(job.Status, "done") << job.Error << "\n" << job.Log;
  EXPECT_EQ(job.Title, "SSL-Zertifikat erneuern: kovra-ssl.test");
  EXPECT_NE(x509(domain, {"-serial"}), extended);
  EXPECT_EQ(httpsUntil(domain, [](const systest::Ran& r) { return r.status == 0; }).status, 0);

  base::json::Object deleted;
  e = agent::Call("domain.delete", json::Object().set("domain", domain), deleted);
  EXPECT_FALSE(e) << e.text();
  EXPECT_FALSE(base::FileExists(liveFile(domain, "cert.pem"))) << "certbot delete left the certificate";
}

TEST_F(SSLSystem, TwoIssuesAtOnceEachGetTheirOwnOutcome) {
  if (base::FileExists("/etc/nginx/sites-enabled/kovra-default.conf")) {
    GTEST_SKIP() << "the panel's default site serves every challenge";
  }
  const std::string failing = kSSLFailing, good = kSSLSecond;
  for (const auto& domain : {failing, good}) {
    base::Error e = apply(site(domain));
    ASSERT_FALSE(e) << e.text();
    ASSERT_TRUE(WaitFor([&] { return HttpGet(domain, "/").body.find("<h1>" + domain + "</h1>") != std::string::npos; }));
  }
  const std::string before = testenv::ReadText(hostagent::sitePath(failing));

  // www is asked for, but the site does not answer to it yet: the challenge
  // of www reaches the default server and is not found. The other job runs
  // at the same moment and must not fail because certbot is busy.
  DomainSpec withWWW = site(failing);
  withWWW.WWW = true;
  const std::string failingJob = startIssue(withWWW);
  const std::string goodJob = startIssue(site(good));
  agent::Job job = waitJob(failingJob);
  const agent::Job other = waitJob(goodJob);

  ASSERT_EQ(job.Status, "failed") << job.Log;
  EXPECT_EQ(job.Error.rfind("Zertifikat konnte nicht ausgestellt werden – zeigt die Domain (A/AAAA-Eintrag) auf "
                            "diesen Server? certbot: ",
                            0),
            0u)
      << job.Error;
  EXPECT_NE(job.Log.find("\nFEHLER: Zertifikat konnte nicht ausgestellt werden"), std::string::npos);
  EXPECT_EQ(job.Result.text, "");
  EXPECT_EQ(testenv::ReadText(hostagent::sitePath(failing)), before);
  EXPECT_FALSE(base::FileExists(liveFile(failing, "fullchain.pem")));
  EXPECT_EQ(HttpGet(failing, "/").status, 200);

  EXPECT_EQ(other.Status, "done") << other.Error << "\n" << other.Log;
  EXPECT_TRUE(base::FileExists(liveFile(good, "fullchain.pem")));
  EXPECT_EQ(httpsUntil(good, [](const systest::Ran& r) { return r.status == 0; }).status, 0);

  for (const auto& domain : {failing, good}) {
    base::json::Object deleted;
    EXPECT_FALSE(agent::Call("domain.delete", json::Object().set("domain", domain), deleted));
  }
}

}  // namespace
