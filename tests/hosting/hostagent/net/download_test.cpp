// Downloads from a loopback HTTPS server: what is written, what is refused
// (other statuses, plain HTTP, oversized bodies, untrusted certificates)
// and that a refused download leaves no file behind; the page of one of
// the panel's own sites asked on loopback.
#include "hosting/hostagent/net/download.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/identity.h"
#include "support/https_server.h"
#include "support/testenv.h"

namespace hostagent {
namespace {

using testenv::HttpsServer;

// 20 << 20 is 20 * 1,048,576 = 20,971,520 bytes. The server sends exactly this many for /cap and
// one more for the /over paths, so both sides of the limit are tested.
constexpr size_t kCap = 20 << 20;

// Declares only the version although /feed also sends date and releases; keys without a field here
// must not make the parse fail.
struct Feed {
  std::string Version;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("version", &Feed::Version)}; }
};

// One server serves the whole suite, while the trusted certificate and the folder belong to each
// test. Its handler picks the reply by path, and a test adds a new situation by adding a path
// there.
class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new HttpsServer([](const HttpsServer::Request& r) {
      // A path that sets nothing, such as /empty, goes out with the defaults, a success with an
      // empty body.
      HttpsServer::Reply reply;
      const std::string& p = r.path;
      if (p == "/file") {
        reply.body = "inhalt\n";
      } else if (p == "/empty") {
      } else if (p == "/cap") {
        reply.body.assign(kCap, 'x');
      } else if (p == "/over") {
        reply.body.assign(kCap + 1, 'x');
      } else if (p == "/over-chunked") {
        reply.body.assign(kCap + 1, 'x');
        // A chunked reply announces no length in advance, so the client can notice the extra byte
        // only while it is receiving.
        reply.chunked = true;
      } else if (p == "/moved") {
        reply.status = 302;
        reply.headers = {{"Location", "/file"}};
      } else if (p == "/to-http") {
        reply.status = 301;
        // The expected result is the refusal of the scheme and not a failed connection to port 1.
        reply.headers = {{"Location", "http://127.0.0.1:1/file"}};
      } else if (p.rfind("/loop", 0) == 0) {
        reply.status = 302;
        // Each hop leads to a new address, so only a limit on redirects ends the chain: /loop
        // gives "0" + "" = 0 and leads to /loop1, which gives "01" = 1 and leads to /loop2. The
        // "0" in front keeps stoi from throwing on the empty rest.
        reply.headers = {{"Location", "/loop" + std::to_string(std::stoi("0" + p.substr(5)) + 1)}};
      } else if (p == "/slow") {
        // Well above the 400 ms that the time limit tests allow, and far below the 20 s used
        // elsewhere.
        reply.delay = std::chrono::milliseconds(1500);
        reply.body = "spät";
      } else if (p == "/feed") {
        reply.body = R"({"version": "5.2.3", "date": "2025-01-01", "releases": []})";
      } else if (p == "/notjson") {
        reply.body = "<html>";
      } else {
        reply.status = 404;
        // Eight bytes; the loopback test counts them.
        reply.body = "not here";
      }
      return reply;
    });
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ::unsetenv("PANEL_DRYRUN");
    // Set up anew for each test, because some tests drop it to see an unknown certificate.
    trust = std::make_unique<testenv::TrustCert>(server->certFile());
  }
  void TearDown() override { trust.reset(); }

  std::string target(const std::string& name = "out") const { return dir.sub(name); }

  static HttpsServer* server;
  std::unique_ptr<testenv::TrustCert> trust;
  testenv::TempDir dir;
};
HttpsServer* Download::server = nullptr;

// A variable of the environment set (or cleared, for nullptr) for as long
// as this lives.
class EnvGuard {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The
  // optional keeps "not set" apart from "set but empty". Only the pointer to the name is kept, so
  // the name has to outlive the guard, as a literal does.
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after it has been changed again.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(Download, WritesTheBodyAndNamesTheProgram) {
  ASSERT_FALSE(httpGet(server->url("/file"), target()));
  EXPECT_EQ(testenv::ReadText(target()), "inhalt\n");
  EXPECT_EQ(server->requests().back().headers.at("user-agent"), std::string("kovra/") + base::BuildVersion);
  // An empty body is a valid download and still creates the file.
  ASSERT_FALSE(httpGet(server->url("/empty"), target("empty")));
  EXPECT_TRUE(base::FileExists(target("empty")));
  EXPECT_EQ(testenv::ReadText(target("empty")), "");
}

// The status has to be known before the target is touched: a 404 neither creates a file nor
// empties one that was there, and its body is not written.
TEST_F(Download, OtherStatusFailsAndLeavesTheTargetAlone) {
  EXPECT_EQ(httpGet(server->url("/missing"), target()).text(), "HTTP 404");
  EXPECT_FALSE(base::FileExists(target()));
  testenv::WriteText(target("kept"), "alt");
  EXPECT_EQ(httpGet(server->url("/missing"), target("kept")).text(), "HTTP 404");
  EXPECT_EQ(testenv::ReadText(target("kept")), "alt");
}

TEST_F(Download, RedirectsAreFollowedOnlyToHTTPS) {
  ASSERT_FALSE(httpGet(server->url("/moved"), target()));
  EXPECT_EQ(testenv::ReadText(target()), "inhalt\n");
  const base::Error plain = httpGet(server->url("/to-http"), target("plain"));
  EXPECT_EQ(plain.text().rfind("nur HTTPS-Adressen werden geladen", 0), 0u) << plain.text();
  EXPECT_FALSE(base::FileExists(target("plain")));
  EXPECT_TRUE(httpGet(server->url("/loop"), target("loop")));
  // The list holds every request the server has recorded so far, so this is a loose upper bound
  // that an endless chain would break.
  EXPECT_LE(server->requests().size(), 30u);
  // The scheme of the first address is checked too, not only that of a redirect.
  EXPECT_EQ(httpGet("http://127.0.0.1:1/file", target("start")).text(),
            "nur HTTPS-Adressen werden geladen: http://127.0.0.1:1/file");
}

TEST_F(Download, BodiesOverTwentyMebibytesFailInsteadOfBeingCut) {
  ASSERT_FALSE(httpGet(server->url("/cap"), target("cap")));
  struct stat st;
  ASSERT_EQ(::stat(target("cap").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), kCap);
  // The first path announces its size, the second does not; both must end in the same message and
  // leave no cut file behind.
  for (const char* path : {"/over", "/over-chunked"}) {
    const base::Error e = httpGet(server->url(path), target("over"));
    EXPECT_EQ(e.text(), "Download größer als 20 MiB: " + server->url(path)) << path;
    EXPECT_FALSE(base::FileExists(target("over"))) << path;
  }
}

TEST_F(Download, UntrustedCertificateAndTimeLimitFail) {
  // The test certificate is signed by no authority in the system's bundle, so the download has to
  // fail on the handshake.
  trust.reset();
  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  EXPECT_TRUE(httpGet(server->url("/file"), target()));
  EXPECT_FALSE(base::FileExists(target()));
  ::unsetenv("SSL_CERT_FILE");
  // Trust has to be back before the slow request. Otherwise that one would fail on the certificate
  // as well and prove nothing about the time limit.
  trust = std::make_unique<testenv::TrustCert>(server->certFile());
  DownloadLimits quick;
  quick.timeout = std::chrono::milliseconds(400);
  EXPECT_TRUE(httpGet(server->url("/slow"), target("slow"), quick));
  EXPECT_FALSE(base::FileExists(target("slow")));
}

// A site of the panel's own answers with a certificate for another name:
// taken as it is; its status comes back whatever it is, redirects are not
// followed and the body is cut at one MiB.
TEST_F(Download, LoopbackPageTakesAnyCertificateAndStatus) {
  // With no trust set up, a successful answer shows that the certificate is not checked.
  trust.reset();
  // The sizes follow from the replies: "inhalt\n" has 7 bytes, "not here" 8, the redirect none,
  // and the 20 MiB of /cap are cut to 1,048,576 without an error, unlike in httpGet.
  const struct {
    const char* path;
    long status;
    size_t bytes;
  } cases[] = {{"/file", 200, 7}, {"/elsewhere", 404, 8}, {"/moved", 302, 0}, {"/cap", 200, 1 << 20}};
  for (const auto& c : cases) {
    auto page = loopbackPage(server->port(), c.path, std::chrono::seconds(20));
    ASSERT_FALSE(page.err) << c.path << ": " << page.err.text();
    EXPECT_EQ(page.value.status, c.status) << c.path;
    EXPECT_EQ(page.value.body.size(), c.bytes) << c.path;
  }
  EXPECT_EQ(loopbackPage(server->port(), "/file", std::chrono::seconds(20)).value.body, "inhalt\n");
  // The time limit is still an error, although the status never is.
  EXPECT_TRUE(loopbackPage(server->port(), "/slow", std::chrono::milliseconds(400)).err);
}

// The agent's environment may name a proxy for its downloads (panel.env);
// a page on loopback is asked directly all the same.
TEST_F(Download, LoopbackPageGoesPastAProxyOfTheEnvironment) {
  // The guards can be neither copied nor moved, so the vector holds them by pointer; they restore
  // the variables when the test ends.
  std::vector<std::unique_ptr<EnvGuard>> env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::make_unique<EnvGuard>(name, "http://127.0.0.1:1"));  // nothing listens there
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.push_back(std::make_unique<EnvGuard>(name, nullptr));
  auto page = loopbackPage(server->port(), "/file", std::chrono::seconds(20));
  ASSERT_FALSE(page.err) << page.err.text();
  EXPECT_EQ(page.value.body, "inhalt\n");
}

TEST_F(Download, JSONThroughATemporaryFileThatIsRemoved) {
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  // TMPDIR points to this test's own folder from here on, so the count at the end cannot pick up
  // files of another process.
  Feed feed;
  ASSERT_FALSE(getJSON(server->url("/feed"), feed));
  EXPECT_EQ(feed.Version, "5.2.3");
  EXPECT_TRUE(getJSON(server->url("/notjson"), feed));
  EXPECT_EQ(getJSON(server->url("/missing"), feed).text(), "HTTP 404");
  ::setenv("PANEL_DRYRUN", "1", 1);
  testing::internal::CaptureStderr();
  // Test mode reports an error instead of success, so a caller does not take an unfilled object
  // for a loaded one.
  EXPECT_TRUE(getJSON(server->url("/feed"), feed)) << "nothing loaded in test mode";
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[test] lade " + server->url("/feed")), std::string::npos);
  ::unsetenv("PANEL_DRYRUN");
  ::unsetenv("TMPDIR");
  // Looks for leftovers after a success, invalid JSON, a 404 and test mode, so each of these ways
  // out has to remove its file.
  DIR* d = ::opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  int left = 0;
  while (struct dirent* e = ::readdir(d)) left += std::string(e->d_name).rfind("kovra-json-", 0) == 0;
  ::closedir(d);
  EXPECT_EQ(left, 0);
}

// The port stays part of the host, a user name before @ is dropped, and the host ends at the first
// / or ?.
TEST(DownloadHost, HostOfAnAddress) {
  EXPECT_EQ(hostOf("https://files.example.org/phpMyAdmin/x"), "files.example.org");
  EXPECT_EQ(hostOf("https://127.0.0.1:8443"), "127.0.0.1:8443");
  EXPECT_EQ(hostOf("https://user@host.example?x"), "host.example");
}

}  // namespace
}  // namespace hostagent
