// ssl.issue in test mode: what it refuses before any job starts, the certbot
// command line, and the job that re-applies the site with HTTPS.
#include "hosting/hostagent/certs/ssl_issue.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/init.h"
#include "hosting/hostagent/sites/tpl_data.h"
#include "hosting/hostagent/sites/vhost.h"
#include "support/testenv.h"

namespace {

namespace json = base::json;
using hostagent::DomainSpec;

// Runs an action by name, as the agent would for a request. A name nobody registered becomes an
// error of its own, so a missing registration shows up as readable text in the failing check
// instead of a null handler being dereferenced.
base::Result<json::Raw> call(const std::string& action, const std::string& params) {
  const agent::Handler* h = agent::Lookup(action);
  if (!h) return base::Error("nicht registriert: " + action);
  return agent::safeCall(*h, json::Raw(params));
}

class SSLIssue : public ::testing::Test {
 protected:
  // The variables are set before both Init calls, so that code already sees test mode and the
  // temporary folders. mkdir creates one level at a time, which is why log comes before log/jobs.
  // The finished job's log is read back from log/jobs further down.
  void SetUp() override {
    ::setenv("PANEL_DRYRUN", "1", 1);
    ::setenv("PANEL_WWW", dir.sub("www").c_str(), 1);
    ::setenv("PANEL_LOG", dir.sub("log").c_str(), 1);
    ::mkdir(dir.sub("log").c_str(), 0755);
    ::mkdir(dir.sub("log/jobs").c_str(), 0750);
    agent::Init();
    hostagent::Init();
  }
  // Environment variables belong to the whole process and would reach later tests in the same
  // binary. The folder itself goes afterwards, when the fixture object is destroyed.
  void TearDown() override {
    ::unsetenv("PANEL_DRYRUN");
    ::unsetenv("PANEL_WWW");
    ::unsetenv("PANEL_LOG");
  }

  // Reads the number from job.list rather than from the job code. Callers compare a count from
  // before with one from after, so jobs left by earlier tests in the same process do no harm.
  static size_t jobCount() {
    auto r = call("job.list", "");
    std::vector<agent::Job> jobs;
    // Unmarshal returns an error that is false on success, hence EXPECT_FALSE around a call that
    // should work.
    EXPECT_FALSE(json::Unmarshal(r.value.text, jobs));
    return jobs.size();
  }

  // Starts ssl.issue and waits for its job to end.
  static agent::Job issue(const std::string& params) {
    // The checks in this helper are EXPECTs because gtest's ASSERT macros only work in functions
    // returning void. After a failure it therefore carries on and still returns a job.
    auto r = call("ssl.issue", params);
    EXPECT_FALSE(r.err) << r.err.text();
    struct Reply {
      std::string Job;
      static constexpr auto jsonFields() { return std::tuple{json::field("job", &Reply::Job)}; }
    } reply;
    EXPECT_FALSE(json::Unmarshal(r.value.text, reply));
    // Rebuilding the reply from the parsed id and comparing the whole text shows that the id is
    // the only field in it.
    EXPECT_EQ(r.value.text, "{\"job\":\"" + reply.Job + "\"}");
    agent::Job job;
    // Up to 1000 rounds with 5 ms of sleep wait at least 5 seconds for a slow job. If it is still
    // running then, the last state is returned, and the caller's check for "done" fails instead of
    // the test hanging.
    for (int i = 0; i < 1000; ++i) {
      auto got = call("job.get", "{\"id\":\"" + reply.Job + "\"}");
      EXPECT_FALSE(got.err) << got.err.text();
      EXPECT_FALSE(json::Unmarshal(got.value.text, job));
      if (job.Status != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return job;
  }

  // The size of the site file that applyDomain writes for a description.
  static size_t vhostSize(DomainSpec s) {
    // s is a copy, so whatever validate changes in it stays out of the caller's description. The
    // caller can go on editing its own, as the HTTPS test does when it sets SSL between two calls.
    EXPECT_FALSE(s.validate());
    // Only the length is returned because the test mode log line gives the byte count of a file
    // and not its text.
    return hostagent::renderVhost(hostagent::newTplData(s)).size();
  }

  // gtest builds a new fixture object for each test, so every test starts with a folder of its
  // own.
  testenv::TempDir dir;
};

TEST_F(SSLIssue, BothActionsAreRegistered) {
  EXPECT_NE(agent::Lookup("ssl.issue"), nullptr);
  EXPECT_NE(agent::Lookup("ssl.expiry"), nullptr);
}

// The cases follow the order of the checks: JSON of the wrong shape or type, then the site
// description, then the address. The first localhost case has a bad address as well and must still
// report the domain. The last addresses carry a line break or further options behind a plausible
// beginning, so a match on part of the text is not enough.
TEST_F(SSLIssue, RefusalsStartNoJob) {
  const std::string long64(64, 'a');
  struct Case {
    std::string params, error;
  } cases[] = {
      {"[1,2]", "ungültige Parameter"},
      {R"({"domain":"a.test","php":"8.2","email":"a@b.de","force":"ja"})", "ungültige Parameter"},
      {R"({"domain":"a.test","php":"8.2","email":7})", "ungültige Parameter"},
      // the description is judged before the address
      {R"({"domain":"localhost","php":"8.2","email":"kaputt"})", "ungültiger Domainname"},
      {R"({"domain":"a.test","php":"7.4","email":"a@b.de"})", "PHP-Version 7.4 ist nicht installiert"},
      {R"({"domain":"a.test","php":"8.2","cert_name":"b.test","email":"a@b.de"})", "ungültiges Zertifikat"},
      {R"({"domain":"a.test","php":"8.2","docroot":"web","email":"a@b.de"})",
       "Dokumentenstamm muss „public“ oder ein Unterordner davon sein, z. B. public/public"},
      {R"({"domain":"a.test","php":"8.2"})", "ungültige E-Mail-Adresse"},
      {R"({"domain":"a.test","php":"8.2","email":"admin"})", "ungültige E-Mail-Adresse"},
      {R"({"domain":"a.test","php":"8.2","email":"a@b.de\n"})", "ungültige E-Mail-Adresse"},
      {R"({"domain":"a.test","php":"8.2","email":"a@b.de --server=https://x.example/dir"})",
       "ungültige E-Mail-Adresse"},
      {R"({"domain":"a.test","php":"8.2","email":"-m@b.de -d evil.example"})", "ungültige E-Mail-Adresse"},
  };
  const size_t before = jobCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = call("ssl.issue", c.params);
    // ASSERT leaves the whole test at the first case that is accepted, since there would be no
    // error text to compare.
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), c.error);
  }
  // Counting once after the loop covers all cases together: a job started by any of them would
  // raise the number.
  EXPECT_EQ(jobCount(), before);
}

TEST_F(SSLIssue, EmailPattern) {
  const std::string local64(64, 'a'), host190(190, 'b');
  struct Case {
    std::string email;
    bool ok;
  } cases[] = {
      {"admin@site.test", true},
      {"a.b_c%d+e-f@mail.site-x.de", true},
      {local64 + "@b.de", true},
      {local64 + "a@b.de", false},
      {"a@" + host190 + ".de", true},
      {"a@" + host190 + "b.de", false},
      {"a@b." + std::string(63, 'z'), true},
      {"a@b." + std::string(64, 'z'), false},
      {"a@b.c", false},
      {"a@b.d3", false},
      {"a@b", false},
      {"@b.de", false},
      {"a b@c.de", false},
      {"ä@b.de", false},
      {"a@b.de\n", false},
      {"", false},
  };
  // EXPECT with the address as its message lets one run report every wrong case.
  for (const auto& c : cases) EXPECT_EQ(hostagent::ValidEmail(c.email), c.ok) << c.email;
}

// Compares complete argument lists, so a changed order or an additional option fails too.
// certbotArgs is called directly here, without a job.
TEST_F(SSLIssue, CertbotArguments) {
  const std::string webroot = dir.sub("www/.kovra-acme");
  // Fills the fields by hand and skips validate, so the arguments depend on nothing but these
  // values and the two parameters.
  auto spec = [](bool www, const std::string& docroot) {
    DomainSpec s;
    s.Domain = "site.test";
    s.PHP = "8.2";
    s.WWW = www;
    s.DocRoot = docroot;
    return s;
  };
  using Args = std::vector<std::string>;
  // The part shared by all four calls. The address is an element of its own after -m, and the
  // certificate is named after the bare domain even when www is covered too.
  const Args head = {"certonly", "--webroot", "-w", webroot, "--non-interactive", "--agree-tos", "-m",
                     "a@b.de", "--cert-name", "site.test"};
  // Takes its first list by value, so head stays unchanged for the next comparison.
  auto join = [](Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  EXPECT_EQ(hostagent::certbotArgs(spec(false, ""), "a@b.de", false),
            join(head, {"--keep-until-expiring", "--expand", "-d", "site.test"}));
  EXPECT_EQ(hostagent::certbotArgs(spec(true, ""), "a@b.de", false),
            join(head, {"--keep-until-expiring", "--expand", "-d", "site.test", "-d", "www.site.test"}));
  // The webroot is root's folder, never the site user's document root.
  EXPECT_EQ(hostagent::certbotArgs(spec(false, "public/web"), "a@b.de", false),
            join(head, {"--keep-until-expiring", "--expand", "-d", "site.test"}));
  // Forcing swaps --keep-until-expiring for --force-renewal in the same place; the rest of the
  // line stays as it was.
  EXPECT_EQ(hostagent::certbotArgs(spec(true, ""), "a@b.de", true),
            join(head, {"--force-renewal", "--expand", "-d", "site.test", "-d", "www.site.test"}));
}

TEST_F(SSLIssue, JobRunsCertbotAndReappliesTheSiteWithHTTPS) {
  // The capture has to start before the job does. issue returns once the job has ended, so the
  // captured text then holds the log lines of the re-apply.
  testing::internal::CaptureStderr();
  // The domain is sent with outer spaces and capitals. Title, result, certbot line and paths below
  // all expect "shop.site.test".
  const agent::Job job = issue(
      R"({"domain":" Shop.Site.TEST ","php":"8.3","www":true,"docroot":"public/web","email":"admin@site.test"})");
  const std::string logged = testing::internal::GetCapturedStderr();

  EXPECT_EQ(job.Type, "ssl.issue");
  EXPECT_EQ(job.Title, "SSL-Zertifikat für shop.site.test");
  EXPECT_EQ(job.Status, "done") << job.Error;
  EXPECT_FALSE(job.Cancel);
  // The request did not mention ssl; the result reports it as true because the job switches it on.
  EXPECT_EQ(job.Result.text, R"({"domain":"shop.site.test","ssl":true})");
  const std::string certbot = "$ certbot certonly --webroot -w " + dir.sub("www/.kovra-acme") +
                              " --non-interactive --agree-tos -m admin@site.test --cert-name shop.site.test "
                              "--keep-until-expiring --expand -d shop.site.test -d www.shop.site.test\n";
  // rfind with position 0 can only match at the very beginning, so this means "starts with".
  EXPECT_EQ(job.Log.rfind(certbot, 0), 0u) << job.Log;
  // then the re-apply, writing to the same log
  const size_t fpm = job.Log.find("$ php-fpm8.3 -t\n"), nginx = job.Log.find("$ nginx -t\n"),
               reload = job.Log.find("$ systemctl reload nginx\n");
  // certbot.size() - 1 is the position of the line break ending the certbot line. The order
  // matters: the configuration tests come before nginx is told to reload.
  EXPECT_LT(certbot.size() - 1, fpm);
  EXPECT_LT(fpm, nginx);
  EXPECT_LT(nginx, reload);
  EXPECT_NE(job.Log.find("\nFertig.\n"), std::string::npos);
  EXPECT_EQ(testenv::ReadText(dir.sub("log/jobs/" + job.ID + ".log")), job.Log);

  // The site file written by the re-apply is the HTTPS form of the description.
  DomainSpec s;
  s.Domain = "shop.site.test";
  s.PHP = "8.3";
  s.WWW = true;
  s.DocRoot = "public/web";
  const size_t plain = vhostSize(s);
  s.SSL = true;
  const size_t https = vhostSize(s);
  // Were both forms equally long, the byte count in the log could not tell them apart and the next
  // check would prove nothing.
  ASSERT_NE(plain, https);
  EXPECT_NE(logged.find("[test] schreibe /etc/nginx/sites-available/kovra-shop.site.test.conf (" +
                        std::to_string(https) + " Bytes)"),
            std::string::npos)
      << logged;
  // Unlike the nginx file, which is checked through its log line, the start page is really created
  // under the temporary www folder, inside the requested document root.
  EXPECT_TRUE(base::FileExists(dir.sub("www/shop.site.test/public/web/index.html")));
}

TEST_F(SSLIssue, ForceOnlyRenamesTheJobAndForcesTheRenewal) {
  testing::internal::CaptureStderr();
  const agent::Job job = issue(
      R"({"domain":"site.test","php":"8.2","ssl":true,"no_hsts":true,"email":"admin@site.test","force":true})");
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(job.Title, "SSL-Zertifikat erneuern: site.test");
  EXPECT_EQ(job.Status, "done") << job.Error;
  EXPECT_EQ(job.Result.text, R"({"domain":"site.test","ssl":true})");
  EXPECT_NE(job.Log.find(" --force-renewal --expand -d site.test\n"), std::string::npos) << job.Log;
  EXPECT_EQ(job.Log.find("--keep-until-expiring"), std::string::npos);
  // The request has no www, so the name must not turn up anywhere in the log.
  EXPECT_EQ(job.Log.find("www.site.test"), std::string::npos);

  // A site that had HTTPS already is applied as it was described.
  DomainSpec s;
  s.Domain = "site.test";
  s.PHP = "8.2";
  // Both flags repeat what the request said. Losing no_hsts on the way through the job would
  // change the rendered size if HSTS adds text to the file.
  s.SSL = s.NoHSTS = true;
  EXPECT_NE(logged.find("[test] schreibe /etc/nginx/sites-available/kovra-site.test.conf (" +
                        std::to_string(vhostSize(s)) + " Bytes)"),
            std::string::npos)
      << logged;
}

}  // namespace
