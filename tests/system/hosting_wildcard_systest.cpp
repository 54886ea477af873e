// Wildcard certificates for real, through the panel's HTTP interface with
// the real agent as root: certbot asks a local ACME authority (pebble) and
// runs `kovra acme-hook` as its DNS-challenge hooks, which set the TXT records
// at a stand-in of IONOS's interface; the stand-in publishes them in
// pebble-challtestsrv, the DNS server that pebble and the hook's wait ask.
// The site is then served with the wildcard certificate, and a subdomain
// switched to it is served with it too.
#include <unistd.h>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "support/acme.h"
#include "support/fake_dns_provider.h"
#include "support/machine.h"
#include "support/panel_process.h"
#include "support/stack.h"

namespace {

using systest::HttpGet;
using systest::WaitFor;
using systest::WebServers;

constexpr const char* kWildSite = "kovra-wild.test";
constexpr const char* kWildSub = "shop.kovra-wild.test";
constexpr const char* kIonosKey = "systest-ionos-key-0123456789";

class WildcardSystem : public systest::StackTest<WildcardSystem> {
 protected:
  static void SetUpTestSuite() {
    stack = systest::Stack::Open(
        {.asRoot = "runs certbot and drives the machine's nginx",
         .tools = {"openssl", "curl", "certbot", "pebble", "pebble-challtestsrv", "useradd", "runuser"}},
        systest::kWeb, {hostagent::SysUser(kWildSite), hostagent::SysUser(kWildSub)}, [](systest::Stack& s) -> std::string {
          // Checked before anything is started: a certificate already present under these names
          // belongs to the machine, and the test must neither touch it nor mistake it for its own
          // result.
          for (const char* name : {kWildSite, kWildSub}) {
            if (base::FileExists(std::string("/etc/letsencrypt/live/") + name)) {
              return std::string("/etc/letsencrypt/live/") + name + " exists already";
            }
          }
          // Without the authority nothing in this suite can be tested, so the failure is returned
          // as the reason and ends the setup.
          if (base::Error e = s.startPebble()) return "pebble does not start: " + e.text();
          ionos = std::make_unique<testenv::FakeDNSProvider>(testenv::FakeDNSProvider::Kind::IONOS, kIonosKey,
                                                             std::vector<std::string>{"kovra-wild.test."});
          // The provider needs the running authority's DNS management address to publish its
          // records there, so it cannot be set up earlier.
          ionos->publishTo(s.pebble().dnsManagementURL());
          s.startPanel({ionos->envEntry(), "PANEL_TEST_RESOLVER=" + s.pebble().dnsAddress()},
                       {"PANEL_PUBLIC_IPS=127.0.0.1"});
          return "";
        });
  }

  static void TearDownTestSuite() {
    StackTest::TearDownTestSuite();
    ionos.reset();
  }

  static inline std::unique_ptr<testenv::FakeDNSProvider> ionos;

  // Strings are returned decoded and other values as raw JSON; an unreadable body or a missing
  // name gives an empty string.
  static std::string field(const std::string& body, const std::string& name) {
    base::json::Object o;
    if (base::json::Unmarshal(body, o) || !o.has(name)) return "";
    std::string v;
    if (base::json::Unmarshal(o.members().at(name).text, v)) return o.members().at(name).text;
    return v;
  }

  // Waits for the job to end; its status, error and log.
  struct Job {
    std::string Status, Error, Log;
    static constexpr auto jsonFields() {
      return std::tuple{base::json::field("status", &Job::Status), base::json::field("error", &Job::Error),
                        base::json::field("log", &Job::Log)};
    }
  };
  static Job jobEnd(testenv::HttpClient& c, const std::string& id) {
    Job job;
    // Up to 2400 pauses of 250 ms, about 600 seconds. After that the job is returned as last read,
    // so a caller has to check Status for "done".
    for (int i = 0; i < 2400; ++i) {
      auto r = c.get("/api/jobs/" + id);
      if (r.status == 200 && !base::json::Unmarshal(r.body, job) && job.Status != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return job;
  }

  static bool storeSays(const std::string& text) {
    return WaitFor([&] { return stack->panel().storeText().find(text) != std::string::npos; },
                   std::chrono::seconds(20));
  }

  // GET over HTTPS under the name, trusting only the root pebble issues under.
  static systest::Ran https(const std::string& host) {
    // The result's status is curl's exit code, not the HTTP status: 0 means that the certificate
    // was accepted and an answer arrived, so callers also look for the page's text in the output.
    return systest::RunTool("curl", {"-sS", "-D", "-", "--max-time", "10", "--cacert", stack->pebble().issuingRoot(),
                                     "--resolve", host + ":443:127.0.0.1", "https://" + host + "/"});
  }

  // The ASSERT macros require a function that returns void, and a failure leaves only this helper,
  // not the calling test.
  static void create(testenv::HttpClient& c, const std::string& domain) {
    const int ready = WebServers::fpmReadyCount();
    auto made = c.post("/api/domains", R"({"domain":")" + domain + R"(","php":"8.2"})");
    ASSERT_EQ(made.status, 201) << made.body << stack->panel().agent().logText();
    ASSERT_TRUE(WebServers::waitFpmReady(ready));
    ASSERT_TRUE(WaitFor([&] { return HttpGet(domain, "/").body.find("<h1>" + domain + "</h1>") != std::string::npos; }));
  }
};

TEST_F(WildcardSystem, WildcardCertificateThroughTheDNSChallengeServesSiteAndSubdomain) {
  auto c = stack->panel().loggedIn();
  create(*c, kWildSite);
  create(*c, kWildSub);

  auto key = c->post("/api/dnsapi", std::string(R"({"provider":"ionos","key":")") + kIonosKey + "\"}");
  ASSERT_EQ(key.status, 200) << key.body;
  // The reply lists the zones found with the new key, so the key has been used against the
  // provider by this point.
  EXPECT_EQ(key.body, R"({"ok":true,"zones":["kovra-wild.test."]})");
  EXPECT_NE(testenv::ReadText(stack->panel().dir().sub("etc/dns-api.json")).find(kIonosKey), std::string::npos);
  // The interface shows only the first and last four characters of the key, while the file above
  // holds it in full.
  EXPECT_NE(c->get("/api/dnsapi").body.find("\"ionos\":\"syst…6789\""), std::string::npos);

  auto issued = c->post(std::string("/api/domains/") + kWildSite + "/ssl/wildcard",
                        R"({"provider":"ionos","email":"admin@kovra-wild.test"})");
  ASSERT_EQ(issued.status, 202) << issued.body;
  const Job job = jobEnd(*c, field(issued.body, "job"));
  ASSERT_EQ(job.Status, "done") << job.Error << "\n" << job.Log << "\n" << stack->pebble().log();
  EXPECT_EQ(job.Log.rfind("Hole Wildcard-Zertifikat für kovra-wild.test und *.kovra-wild.test über IONOS", 0), 0u)
      << job.Log;
  ASSERT_TRUE(storeSays("Wildcard-Zertifikat für *.kovra-wild.test ausgestellt"));

  // The hooks set both challenge records and removed them again.
  size_t posts = 0, deletes = 0;
  // The bare name and the wildcard are both validated through a TXT record at the same
  // _acme-challenge name, so two records are created and two removed. The comparison adds 1 for
  // each matching request.
  for (const auto& r : ionos->requests()) {
    posts += r.method == "POST";
    deletes += r.method == "DELETE";
    EXPECT_EQ(r.headers.at("x-api-key"), kIonosKey);
  }
  EXPECT_EQ(posts, 2u) << ::testing::PrintToString(ionos->lines());
  EXPECT_EQ(deletes, 2u);
  EXPECT_TRUE(ionos->records("kovra-wild.test.").empty());

  const std::string names =
      systest::RunTool("openssl", {"x509", "-noout", "-ext", "subjectAltName", "-in",
                                   std::string("/etc/letsencrypt/live/") + kWildSite + "/cert.pem"})
          .output;
  EXPECT_NE(names.find("DNS:*.kovra-wild.test"), std::string::npos) << names;
  // This is not already met by the wildcard entry, where "DNS:" is followed by "*." and not by the
  // name.
  EXPECT_NE(names.find("DNS:kovra-wild.test"), std::string::npos) << names;
  systest::Ran page;
  ASSERT_TRUE(WaitFor([&] { return (page = https(kWildSite)).status == 0; })) << page.output;
  EXPECT_NE(page.output.find("<h1>kovra-wild.test</h1>"), std::string::npos) << page.output;

  // The subdomain switched to its parent's certificate.
  // Before, nginx has no HTTPS server of that name: whatever answers is not
  // the subdomain's site.
  const auto subPage = [&] {
    page = https(kWildSub);
    return page.status == 0 && page.output.find("<h1>shop.kovra-wild.test</h1>") != std::string::npos;
  };
  EXPECT_FALSE(subPage()) << page.output;
  // No job is needed, because the parent's certificate exists already; the reply names the
  // certificate now in use.
  auto parent = c->post(std::string("/api/domains/") + kWildSub + "/ssl/parent", "{}");
  ASSERT_EQ(parent.status, 200) << parent.body;
  EXPECT_EQ(parent.body, "{\"cert\":\"kovra-wild.test\"}\n");
  EXPECT_TRUE(WaitFor(subPage)) << page.output;
  EXPECT_FALSE(base::FileExists(std::string("/etc/letsencrypt/live/") + kWildSub));
  auto plain = HttpGet(kWildSub, "/");
  EXPECT_EQ(plain.status, 301) << plain.head;

  // The subdomain goes first, as it still uses the certificate of the parent site. EXPECT lets the
  // second deletion run even if the first fails.
  for (const char* name : {kWildSub, kWildSite}) {
    auto gone = c->request("DELETE", std::string("/api/domains/") + name, "", {});
    EXPECT_EQ(gone.status, 200) << gone.body;
  }
}

}  // namespace
