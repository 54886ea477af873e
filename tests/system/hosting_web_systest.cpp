// Sites through the panel's HTTP interface on the machine's real nginx and
// PHP-FPM, with the real agent as root: a site created, served and deleted,
// and a webroot certificate from a local ACME authority (pebble) that the
// site then serves over HTTPS, widened to www later on.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>

#include <gtest/gtest.h>

#include "agent/call.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "hosting/hostagent/logstats/stats_records.h"
#include "hosting/hostagent/shots/picture.h"
#include "hosting/hostagent/shots/shots.h"
#include "hosting/hostagent/sites/pages.h"
#include "support/acme.h"
#include "support/dns_zone.h"
#include "support/machine.h"
#include "support/panel_process.h"
#include "support/stack.h"

namespace {

using systest::HttpGet;
using systest::WaitFor;
using systest::WebServers;

// Each test gets a logged-in client from the shared stack, creates a domain of its own through the
// panel, waits until PHP-FPM is ready and nginx shows the welcome page, checks one feature and
// then deletes the site. Long work such as issuing a certificate runs as a job, which the tests
// poll by its id, and slower effects on nginx, files and the panel's store are polled as well. The
// DNS zone and the ACME authority start before the panel and live as long as the suite. The users
// listed here follow the test domains: kovra-web.test becomes w_kovra_web_test.
const char* const kWebUsers[] = {"w_kovra_web_test", "w_kovra_tls_test", "w_kovra_stats_test", "w_kovra_shot_test"};

// A status of 0 means that no HTTP answer was read; if curl itself failed, body holds its error
// output instead of a page.
struct Curl {
  int status = 0;
  std::string head, body;
};

// One HTTPS request to 127.0.0.1:443 under the given name, trusting only root.
Curl httpsGet(const std::string& host, const std::string& root) {
  // The name is pinned to the loopback address without any DNS lookup, while curl still checks the
  // certificate against it. "-D -" writes the headers to standard output ahead of the body, so
  // both arrive in one string.
  systest::Ran r = systest::RunTool(
      "curl", {"-sS", "--max-time", "10", "--cacert", root, "--resolve", host + ":443:127.0.0.1", "-D", "-",
               "https://" + host + "/"});
  Curl c;
  // A failed handshake or connection is an ordinary result here, so callers can repeat the request
  // in a poll and print the reason at the end.
  if (r.status != 0) {
    c.body = r.output;
    return c;
  }
  // The first blank line ends the headers, and its four characters belong to neither part. Without
  // one, the whole output counts as head and the body stays empty.
  const size_t split = r.output.find("\r\n\r\n");
  c.head = r.output.substr(0, split);
  c.body = split == std::string::npos ? "" : r.output.substr(split + 4);
  // For "HTTP/2 200" the space is at index 6, so the three characters from index 7 give 200. A
  // status line without a space would give 0.
  if (c.head.rfind("HTTP/", 0) == 0) c.status = std::atoi(c.head.substr(c.head.find(' ') + 1, 3).c_str());
  return c;
}

// The fixture's state is static and shared by the tests of the suite, so a site left behind by one
// test is visible to the next.
class WebSystem : public systest::StackTest<WebSystem> {
 protected:
  static void SetUpTestSuite() {
    stack = systest::Stack::Open(
        {.asRoot = "drives the machine's nginx and PHP-FPM", .tools = {"openssl", "curl", "useradd", "runuser"}},
        systest::kWeb, {std::begin(kWebUsers), std::end(kWebUsers)}, [](systest::Stack& s) -> std::string {
          // The callback returns an empty string when everything is up; any other text is the
          // reason why the suite cannot run.
          if (!testenv::DnsZone::available()) return "dnsmasq is not installed";
          // A missing ACME authority is only remembered, not returned, because just the
          // certificate test needs it and the others can still run.
          if (base::Error e = s.startPebble()) pebbleError = e.text();
          // The web side's DNS check asks this zone; the names point to the
          // loopback address, which counts as the server's own.
          zone = std::make_unique<testenv::DnsZone>(
              std::vector<std::string>{"kovra-tls.test,127.0.0.1", "www.kovra-tls.test,127.0.0.1"});
          if (!zone->running()) return "dnsmasq does not start: " + zone->log();
          // The panel starts last because its environment carries the zone's address. The public
          // address given here is the one the zone answers with, so the DNS check finds the names
          // pointing to this server.
          s.startPanel({}, {"PANEL_PUBLIC_IPS=127.0.0.1", "PANEL_TEST_RESOLVER=" + zone->address()});
          return "";
        });
  }

  // This function hides the base class's one of the same name, so the base version has to be
  // called explicitly or the stack would not be torn down here.
  static void TearDownTestSuite() {
    zone.reset();
    StackTest::TearDownTestSuite();
  }

  static inline std::unique_ptr<testenv::DnsZone> zone;
  static inline std::string pebbleError;

  // Polls, because the page may appear some time after the panel has answered the creation. The
  // text may stand anywhere in the body.
  static bool serves(const std::string& host, const std::string& text) {
    return WaitFor([&] { return HttpGet(host, "/").body.find(text) != std::string::npos; });
  }

  // Waits for the job to end and answers its status and error.
  static std::string jobEnd(testenv::HttpClient& c, const std::string& id, std::string* error) {
    struct Job {
      std::string Status, Error;
      static constexpr auto jsonFields() {
        return std::tuple{base::json::field("status", &Job::Status), base::json::field("error", &Job::Error)};
      }
    } job;
    // At most 1200 pauses of 250 ms, so about 300 seconds plus the time of the requests. If the
    // job has not ended by then, the last status read is returned, which is "running", or empty if
    // no reply could be read.
    for (int i = 0; i < 1200; ++i) {
      auto r = c.get("/api/jobs/" + id);
      // Unmarshal returns an error, so the negation means success. A failed request or unreadable
      // reply does not end the wait but is tried again.
      if (r.status == 200 && !base::json::Unmarshal(r.body, job) && job.Status != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    *error = job.Error;
    return job.Status;
  }

  // Gives one top-level member of a JSON object as text, and an empty string if the body is no
  // object or lacks the name.
  static std::string field(const std::string& body, const std::string& name) {
    base::json::Object o;
    if (base::json::Unmarshal(body, o) || !o.has(name)) return "";
    std::string v;
    // Strings come back decoded; a value that is not a string, such as a number or an object,
    // comes back as its raw JSON text.
    if (base::json::Unmarshal(o.members().at(name).text, v)) return o.members().at(name).text;
    return v;
  }

  static bool storeSays(const std::string& text) {
    return WaitFor([&] { return stack->panel().storeText().find(text) != std::string::npos; },
                   std::chrono::seconds(20));
  }
};

TEST_F(WebSystem, SiteMadeServedAndDeletedThroughTheInterface) {
  auto c = stack->panel().loggedIn();
  // Read before the creation and passed to the wait afterwards: taken after the POST, the count
  // could already include the readiness that the wait is meant to see.
  const int ready = WebServers::fpmReadyCount();
  // The capitals and the trailing space are deliberate input: the later requests use
  // kovra-web.test, so the panel has to normalise the name.
  auto made = c->post("/api/domains", R"({"domain":"Kovra-Web.test ","php":"8.2"})");
  ASSERT_EQ(made.status, 201) << made.body << stack->panel().agent().logText();
  EXPECT_TRUE(WebServers::waitFpmReady(ready));
  EXPECT_TRUE(serves("kovra-web.test", "<h1>kovra-web.test</h1>")) << HttpGet("kovra-web.test", "/").body;
  EXPECT_TRUE(systest::UserID("w_kovra_web_test"));
  auto detail = c->get("/api/domains/kovra-web.test");
  EXPECT_EQ(detail.status, 200);
  EXPECT_NE(detail.body.find("\"sys_user\":\"w_kovra_web_test\""), std::string::npos) << detail.body;

  auto gone = c->request("DELETE", "/api/domains/kovra-web.test", "", {});
  ASSERT_EQ(gone.status, 200) << gone.body;
  const std::string archive = field(gone.body, "archive");
  // rfind with position 0 tests for a prefix. Deleting moves the site into an archive whose name
  // continues after the dash, so only the beginning can be compared.
  EXPECT_EQ(archive.rfind(stack->www() + "/.deleted/kovra-web.test-", 0), 0u) << archive;
  EXPECT_FALSE(base::FileExists(stack->www() + "/kovra-web.test"));
  EXPECT_FALSE(systest::UserID("w_kovra_web_test"));
  // The configuration's name is the prefix "kovra-" plus the domain, hence the doubled word.
  EXPECT_FALSE(base::FileExists("/etc/nginx/sites-enabled/kovra-kovra-web.test.conf"));
  EXPECT_TRUE(WaitFor([] { return HttpGet("kovra-web.test", "/").body.find("<h1>kovra-web.test</h1>") ==
                                  std::string::npos; }));
  // The exact comparison also requires that no other test has left a site behind, which is why the
  // tests delete theirs at the end.
  EXPECT_EQ(c->get("/api/domains").body, "{\"domains\":[]}\n");
}

TEST_F(WebSystem, CertificateFromTheLocalAuthorityIsServedWithHSTS) {
  if (!pebbleError.empty()) GTEST_SKIP() << "no ACME authority: " << pebbleError;
  auto c = stack->panel().loggedIn();
  // The panel's default site answers every name without a site of its own,
  // the ACME challenges of names not yet served included.
  ASSERT_FALSE(systest::SelfSignedCert(stack->panel().dir().sub("etc/tls"), "panel", "cert.pem", "key.pem"));
  ASSERT_FALSE(agent::Call("web.default", base::json::Object()));

  const int ready = WebServers::fpmReadyCount();
  ASSERT_EQ(c->post("/api/domains", R"({"domain":"kovra-tls.test","php":"8.2"})").status, 201);
  ASSERT_TRUE(WebServers::waitFpmReady(ready));
  ASSERT_TRUE(serves("kovra-tls.test", "<h1>kovra-tls.test</h1>"));

  // 202 only says that the job was accepted; whether a certificate was issued shows in the job's
  // final status.
  auto issued = c->post("/api/domains/kovra-tls.test/ssl", R"({"email":"admin@kovra-tls.test"})");
  ASSERT_EQ(issued.status, 202) << issued.body;
  std::string error;
  ASSERT_EQ(jobEnd(*c, field(issued.body, "job"), &error), "done") << error << "\n" << stack->pebble().log();
  ASSERT_TRUE(storeSays("SSL-Zertifikat für kovra-tls.test ausgestellt"));
  ASSERT_TRUE(base::FileExists("/etc/letsencrypt/live/kovra-tls.test/fullchain.pem"));

  const std::string root = stack->pebble().issuingRoot();
  Curl page;
  // The poll assigns page on each attempt, so the checks below use the answer that succeeded and a
  // failure prints the last one. As curl trusts only this root, a 200 also proves the
  // certificate's chain and name.
  ASSERT_TRUE(WaitFor([&] { return (page = httpsGet("kovra-tls.test", root)).status == 200; }))
      << page.head << page.body;
  EXPECT_NE(page.body.find("<h1>kovra-tls.test</h1>"), std::string::npos);
  // The head is lowered because HTTP/2 sends header names in lower case while HTTP/1.1 may keep
  // capitals. 31536000 seconds are 365 days.
  EXPECT_NE(base::ToLower(page.head).find("strict-transport-security: max-age=31536000"), std::string::npos)
      << page.head;
  // The path and the query string have to survive the redirect unchanged.
  auto plain = HttpGet("kovra-tls.test", "/x?y=1");
  EXPECT_EQ(plain.status, 301);
  EXPECT_NE(plain.head.find("Location: https://kovra-tls.test/x?y=1"), std::string::npos) << plain.head;

  // The agent reads the certificate's expiry (pebble issues for years).
  auto list = c->get("/api/ssl");
  EXPECT_NE(list.body.find("\"name\":\"kovra-tls.test\",\"ssl\":true"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("Zertifikat nicht lesbar"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"error\":\"\""), std::string::npos) << list.body;
  auto dash = c->get("/api/dashboard");
  EXPECT_NE(dash.body.find("\"domain\":\"kovra-tls.test\",\"expires\":\""), std::string::npos) << dash.body;
  EXPECT_EQ(dash.body.find("\"days\":0,"), std::string::npos) << dash.body;

  // HSTS as configured: switched off, the header goes.
  auto noHSTS = c->post("/api/domains/kovra-tls.test/redirects", R"({"https_redirect":true,"hsts":false})");
  ASSERT_EQ(noHSTS.status, 200) << noHSTS.body;
  // The status is checked together with the missing header, because a failed request has an empty
  // head and would otherwise pass as a page without HSTS.
  EXPECT_TRUE(WaitFor([&] {
    page = httpsGet("kovra-tls.test", root);
    return page.status == 200 && base::ToLower(page.head).find("strict-transport-security") == std::string::npos;
  })) << page.head;

  // www switched on: it goes live with the widened certificate.
  auto widened = c->post("/api/domains/kovra-tls.test/settings", R"({"php":"8.2","www":true})");
  ASSERT_EQ(widened.status, 200) << widened.body;
  // The settings are answered at once, while the certificate is widened in a job of its own. field
  // gives an empty string if the reply names no such job.
  const std::string job = field(widened.body, "ssl_job");
  ASSERT_FALSE(job.empty()) << widened.body;
  ASSERT_EQ(jobEnd(*c, job, &error), "done") << error << "\n" << stack->pebble().log();
  ASSERT_TRUE(storeSays("SSL-Zertifikat für kovra-tls.test erweitert"));
  ASSERT_TRUE(WaitFor([&] { return (page = httpsGet("www.kovra-tls.test", root)).status == 200; }))
      << page.head << page.body;
  EXPECT_NE(page.body.find("<h1>kovra-tls.test</h1>"), std::string::npos);
  EXPECT_EQ(httpsGet("kovra-tls.test", root).status, 200);

  ASSERT_EQ(c->request("DELETE", "/api/domains/kovra-tls.test", "", {}).status, 200);
}

// Debian's Chromium, run by the agent as nobody, takes the picture of the
// site's welcome page from this server's nginx; the web side serves it.
TEST_F(WebSystem, PreviewPictureOfTheRealSiteTakenByChromium) {
  if (hostagent::shotRenderer().empty()) GTEST_SKIP() << "no headless browser installed";
  auto c = stack->panel().loggedIn();
  const int ready = WebServers::fpmReadyCount();
  ASSERT_EQ(c->post("/api/domains", R"({"domain":"kovra-shot.test","php":"8.2"})").status, 201);
  ASSERT_TRUE(WebServers::waitFpmReady(ready));
  ASSERT_TRUE(serves("kovra-shot.test", "<h1>kovra-shot.test</h1>"));

  // Measured with the steady clock, which changes to the system time do not affect; the duration
  // is printed but not judged.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(c->post("/api/domains/kovra-shot.test/shot", "").status, 202);
  const std::string file = stack->panel().dir().sub("data/shots/kovra-shot.test.jpg");
  // No job id is used here: the appearance of the picture file is the sign that the renderer has
  // finished.
  ASSERT_TRUE(WaitFor([&] { return base::FileExists(file); }, std::chrono::seconds(60))) << stack->panel().agent().logText();
  std::cout << "picture taken in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";

  testenv::HttpReply got;
  ASSERT_TRUE(WaitFor([&] { return (got = c->get("/api/domains/kovra-shot.test/shot.jpg")).status == 200; }));
  EXPECT_EQ(got.header("content-type"), "image/jpeg");
  auto pic = hostagent::decodePicture(got.body);
  ASSERT_FALSE(pic.err) << pic.err.text();
  // These are assertions that end the test, since the loops below read pixels up to exactly this
  // width and height.
  ASSERT_EQ(pic.value.width, 640);
  ASSERT_EQ(pic.value.height, 400);
  // A rendered page, not an empty frame: the picture holds more than one colour.
  int darker = 0;
  // Every fourth pixel in both directions gives 160 × 100 = 16000 samples; those whose first
  // channel is below 200 count as dark.
  for (int y = 0; y < 400; y += 4) {
    for (int x = 0; x < 640; x += 4) darker += pic.value.at(x, y)[0] < 200;
  }
  EXPECT_GT(darker, 20) << "the welcome page's text and shapes show";
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link would not pass with its target's mode. The
  // mask drops the file type and keeps the permission and special bits.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  auto ov = c->get("/api/domains/kovra-shot.test/overview");
  EXPECT_NE(ov.body.find("\"available\":true"), std::string::npos) << ov.body;
  EXPECT_NE(ov.body.find("\"at\":\""), std::string::npos) << ov.body;
  ASSERT_EQ(c->request("DELETE", "/api/domains/kovra-shot.test", "", {}).status, 200);
}

// nginx's own access log, rotated twice by the panel's rotation file (one
// plain and one compressed rotation), read by the root agent through the
// statistics and log routes.
TEST_F(WebSystem, StatisticsFromNginxsLogsAndTheirRotations) {
  auto c = stack->panel().loggedIn();
  const std::string domain = "kovra-stats.test";
  const int ready = WebServers::fpmReadyCount();
  ASSERT_EQ(c->post("/api/domains", R"({"domain":"kovra-stats.test","php":"8.2"})").status, 201);
  EXPECT_TRUE(WebServers::waitFpmReady(ready));
  ASSERT_TRUE(serves(domain, "<h1>kovra-stats.test</h1>"));
  const std::string logs = stack->www() + "/" + domain + "/logs";
  // Makes one logged request with a chosen browser and referrer. curl runs without --fail, so the
  // 404 for /fehlt still exits with 0.
  const auto visit = [&](const std::string& path, const std::string& agent, const std::string& referrer = "") {
    std::vector<std::string> args = {"-sS", "-o", "/dev/null", "--max-time", "10", "-A", agent};
    if (!referrer.empty()) args.insert(args.end(), {"-e", referrer});
    args.insert(args.end(), {"--resolve", domain + ":80:127.0.0.1", "http://" + domain + path});
    systest::Ran r = systest::RunTool("curl", args);
    EXPECT_EQ(r.status, 0) << r.output;
  };
  const std::string firefox = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
  const auto rotate = [&] {
    // The panel's own rotation rules are used, only pointed at the test's web root. "-f" rotates
    // whatever the log's age, and the separate state file keeps the machine's own logrotate state
    // out of it.
    std::string conf = base::ReplaceAll(hostagent::logrotateWeb(), "/var/www/", stack->www() + "/");
    testenv::WriteText(stack->scratch().sub("stats-rotate.conf"), conf);
    systest::Ran r = systest::RunTool(
        "logrotate", {"-f", "-s", stack->scratch().sub("stats-rotate.state"), stack->scratch().sub("stats-rotate.conf")});
    EXPECT_EQ(r.status, 0) << r.output;
  };
  // nginx writes a request's log line after answering it, so the lines are awaited before rotating
  // or reading. Each rotation starts a new file, hence the counts 2, 2 and 1 below.
  const auto logged = [&](size_t lines) {
    return WaitFor([&] {
      const std::string text = testenv::ReadText(logs + "/access.log");
      return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    });
  };

  // The checks that waited for the site leave the log as it was before.
  ASSERT_EQ(::truncate((logs + "/access.log").c_str(), 0), 0);
  visit("/", firefox, "https://ref.example/a");
  visit("/?x=1", firefox, "https://kovra-stats.test/");
  ASSERT_TRUE(logged(2));
  rotate();
  visit("/fehlt", firefox);
  visit("/", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)");
  ASSERT_TRUE(logged(2));
  rotate();
  visit("/", firefox, "https://www.ref.example/b");
  ASSERT_TRUE(logged(1));
  ASSERT_TRUE(base::FileExists(logs + "/access.log.1"));
  ASSERT_TRUE(base::FileExists(logs + "/access.log.2.gz"));

  struct Reply {
    hostagent::DomainStats stats;
    static constexpr auto jsonFields() { return std::tuple{base::json::field("stats", &Reply::stats)}; }
  } r;
  auto got = c->get("/api/domains/kovra-stats.test/stats?days=1");
  ASSERT_EQ(got.status, 200) << got.body;
  ASSERT_FALSE(base::json::Unmarshal(got.body, r)) << got.body;
  const auto& t = r.stats.Total;
  // The three files are access.log, access.log.1 and access.log.2.gz, holding 1, 2 and 2 requests.
  EXPECT_EQ(r.stats.LogFiles, 3);
  EXPECT_EQ(t.Requests, 5) << got.body;
  EXPECT_EQ(t.Bots, 1);
  // The five requests include the bot's and the 404; without these two, three page views by one
  // visitor remain.
  EXPECT_EQ(t.Pageviews, 3);
  EXPECT_EQ(t.Visitors, 1);
  EXPECT_EQ(t.S4, 1);
  EXPECT_GT(t.Bytes, 0);
  EXPECT_EQ(r.stats.Referrers, (std::vector<hostagent::Count>{{"ref.example", 2}}));
  EXPECT_EQ(r.stats.NotFound, (std::vector<hostagent::Count>{{"/fehlt", 1}}));
  EXPECT_EQ(r.stats.BotNames, (std::vector<hostagent::Count>{{"Googlebot", 1}}));

  auto tail = c->get("/api/domains/kovra-stats.test/logs/access?lines=1");
  ASSERT_EQ(tail.status, 200);
  EXPECT_NE(field(tail.body, "log").find("\"GET / HTTP/1.1\" 200"), std::string::npos) << tail.body;
  EXPECT_EQ(field(tail.body, "file"), logs + "/access.log");
  auto errors = c->get("/api/domains/kovra-stats.test/logs/error");
  EXPECT_EQ(errors.status, 200);
  EXPECT_NE(errors.body.find("\"size\":"), std::string::npos) << "nginx's error log is there: " << errors.body;
  EXPECT_EQ(c->request("DELETE", "/api/domains/kovra-stats.test", "", {}).status, 200);
}

}  // namespace
