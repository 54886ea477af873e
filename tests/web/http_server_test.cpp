// The real HTTPS server on a loopback port, driven by libcurl and by a raw
// TLS client where the test needs to misbehave.
#include "web/http/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "support/raw_tls.h"
#include "support/testenv.h"
#include "web/cert.h"
#include "web/dispatch.h"
#include "web/router.h"

namespace {

using web::http::ServerSettings;
using web::http::TLSServer;
using testenv::RawTLS;

// One certificate for the whole suite, made the way the panel makes it.
const web::TLSPair& testPair() {
  // The lambda runs on the first call and its result stays for the life of the process, so the
  // servers started here share one key pair instead of generating one per test.
  static web::TLSPair pair = [] {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kovra-http-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    const char* old = std::getenv("PANEL_ETC");
    // The value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards. From then on the old pointer only tells whether the variable was set at
    // all, which decides between restoring and unsetting it.
    std::string saved = old ? old : "";
    ::setenv("PANEL_ETC", dir.c_str(), 1);
    // GoogleTest allows one stderr capture at a time. SetUp reaches this function before a test
    // body runs, so the pair exists by the time a test starts a capture of its own.
    testing::internal::CaptureStderr();
    auto p = web::loadOrCreateCert();
    (void)testing::internal::GetCapturedStderr();
    if (old) {
      ::setenv("PANEL_ETC", saved.c_str(), 1);
    } else {
      ::unsetenv("PANEL_ETC");
    }
    ::unlink((dir + "/tls/cert.pem").c_str());
    ::unlink((dir + "/tls/key.pem").c_str());
    ::rmdir((dir + "/tls").c_str());
    ::rmdir(dir.c_str());
    return p.value;
  }();
  return pair;
}

// Gives n letters from A to Z that depend on their position: index 0 is 'A', index 1 is 31 % 26 =
// 5, so 'F'. Without the i / 977 term the text would repeat every 26 bytes, and a block moved by a
// multiple of 26 would go unnoticed; with it index 977 is 'Y' where the plain cycle has 'X'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 31 + i / 977) % 26);
  return s;
}

// A gate the slow route waits at until the test opens it.
struct Gate {
  // Guards the four fields below; handlers on server threads and the test thread both take it.
  std::mutex mu;
  // Serves both directions: handlers wait here for the gate to open, tests wait here for handlers
  // to arrive. That is why notifications use notify_all, as notify_one could wake a waiter whose
  // condition is still false.
  std::condition_variable cv;
  // Stays true once set, so a /slow request that arrives after the opening passes straight
  // through.
  bool open = false;
  bool entered = false;
  // Counted up on entry and not down on leaving, so it equals the number of waiting requests only
  // while the gate is shut.
  int inside = 0;   // requests of /slow waiting at the gate
  int reading = 0;  // requests of /trickle reading their body
  // May be called more than once: a test opens the gate when it is done, and TearDown opens it
  // again.
  void openUp() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

// GoogleTest builds a new fixture object for each test, so the gate starts shut, the counters
// start at zero and the server gets a port of its own. The handlers capture this object, which
// therefore has to outlive the running server.
class HTTPServer : public ::testing::Test {
 protected:
  // Starts a server with default settings. A test that needs others calls startServer again, which
  // replaces this one along with its port.
  void SetUp() override { startServer(ServerSettings{}); }
  // The gate opens before the server stops, so that a handler left waiting by a failed assertion
  // is not still blocked while the server shuts down.
  void TearDown() override {
    gate.openUp();
    if (server) server->Stop();
  }

  // The panel's own dispatch over the test routes (no sessions here).
  void startServer(ServerSettings s) {
    // The old server has to stop before routes() replaces the router, since its handler reaches
    // the router through this fixture.
    if (server) server->Stop();
    // Port 0 lets the kernel pick a free port, which is read back with Port() after the start.
    // Tests can then run side by side without agreeing on a number.
    s.listen = s.listen.empty() ? "127.0.0.1:0" : s.listen;
    routes();
    // Looks the router up at call time through the captured fixture. A test that brings its own
    // dispatch keeps it.
    if (!s.dispatch) s.dispatch = [this](const web::Request& head) { return web::DispatchFor(*router, nullptr, head); };
    server = std::make_unique<TLSServer>(s, testPair().certPEM, testPair().keyPEM,
                                         [this](web::Request& r, web::Response& w) { router->serve(r, w); });
    // Start returns an error object that converts to true on failure, so ASSERT_FALSE means that
    // the server is listening.
    ASSERT_FALSE(server->Start());
    port = server->Port();
    ASSERT_GT(port, 0);
  }

  // Builds a new router with the routes the tests use. The optional last argument of handle sets
  // how a route takes its requests: a number is the largest body in bytes, kNonBlocking makes the
  // handler run on the I/O thread.
  void routes() {
    router = std::make_unique<web::Router>();
    router->handle("GET /json", [](web::Request&, web::Response& w) {
      w.header().set("Content-Type", "application/json; charset=utf-8");
      (void)w.write("{\"ok\":true}\n");
    });
    router->handle("GET /remote", [](web::Request& r, web::Response& w) { (void)w.write(r.remoteAddr + " " + r.clientIP()); });
    router->handle("POST /limited", [](web::Request& r, web::Response& w) {
      // A body over the 1000 bytes set below shows up here as an error from readAll, and the
      // handler chooses the status itself. This is what lets tests tell a route's own refusal from
      // one the server writes.
      auto body = r.readAll();
      if (body.err) {
        w.writeHeader(413);
        (void)w.write(body.err.text());
        return;
      }
      (void)w.write("got " + std::to_string(body.value.size()));
    }, {1000});
    // Reads the body in pieces of up to 100,000 bytes and replies with its length and a checksum,
    // so that megabytes can be checked without sending them back.
    router->handle("POST /upload", [](web::Request& r, web::Response& w) {
      std::vector<char> buf(100000);
      size_t total = 0;
      uint64_t sum = 0;
      while (true) {
        // The error is looked at before the count, because a count of 0 without an error is the
        // regular end of the body.
        auto n = r.readBody(buf.data(), buf.size());
        if (n.err) {
          w.writeHeader(400);
          (void)w.write(n.err.text());
          return;
        }
        if (n.value == 0) break;
        // The checksum depends on the order of the bytes: "ab" gives 97 * 31 + 98 = 3105 and "ba"
        // gives 3135. It wraps at 64 bits, which is well defined for unsigned numbers, and the sum
        // carries over from piece to piece, so the piece sizes do not matter.
        for (size_t i = 0; i < n.value; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
        total += n.value;
      }
      (void)w.write(std::to_string(total) + " " + std::to_string(sum));
    }, {size_t(2) << 30});
    // Sends the pattern of the wanted size in several writes. With sized=1 the length is declared
    // up front; without it the server has to frame a body whose length it does not know when the
    // head goes out.
    router->handle("GET /download", [](web::Request& r, web::Response& w) {
      size_t size = std::stoul(r.query("size"));
      if (r.query("sized") == "1") w.header().set("Content-Length", std::to_string(size));
      const std::string all = pattern(size);
      // For size 1,000,000 this makes 20 writes. substr cuts the last piece short when the size is
      // not a multiple of 50,000.
      for (size_t off = 0; off < size; off += 50000) {
        // An error from write ends the handler, so the rest is not produced for a client that can
        // no longer be reached.
        if (w.write(std::string_view(all).substr(off, 50000))) return;
      }
    });
    // Reports its arrival under the lock and then sleeps until the gate opens. The wait releases
    // the mutex, so further /slow requests can come in and be counted meanwhile.
    router->handle("GET /slow", [this](web::Request&, web::Response& w) {
      std::unique_lock<std::mutex> l(gate.mu);
      gate.entered = true;
      ++gate.inside;
      gate.cv.notify_all();
      gate.cv.wait(l, [&] { return gate.open; });
      (void)w.write("slow done");
    });
    // Counts itself before it touches the body, so a test can see whether the handler was started
    // while the body was still incomplete.
    router->handle("POST /trickle", [this](web::Request& r, web::Response& w) {
      {
        // The lock ends with this block, before readAll, so a slow body could not keep the gate's
        // mutex from the test.
        std::lock_guard<std::mutex> l(gate.mu);
        ++gate.reading;
        gate.cv.notify_all();
      }
      auto body = r.readAll();
      (void)w.write(body.err ? body.err.text() : "got " + std::to_string(body.value.size()));
    });
    router->handle("GET /inject", [](web::Request&, web::Response& w) {
      // The CR LF would end the header line and start a second one if it went out as it is.
      w.header().set("X-Value", "a\r\nX-Evil: 1");
      // A field name may not contain a space; the test expects this field to be missing from the
      // reply.
      w.header().set("Bad Name", "x");
      (void)w.write("ok");
    });
    router->handle("GET /throw", [](web::Request&, web::Response&) { throw std::runtime_error("absichtlich"); });
    // Runs on the I/O thread; reports which thread that is.
    router->handle("POST /here", [](web::Request& r, web::Response& w) {
      // The reply carries the whole body or the error text, then the thread's id. An over-long
      // body therefore gets status 200 here, with the refusal as text.
      auto body = r.readAll();
      std::ostringstream id;
      id << std::this_thread::get_id();
      (void)w.write((body.err ? body.err.text() : "got " + body.value) + " on " + id.str());
    }, web::kNonBlocking);
    router->handle("GET /here", [](web::Request&, web::Response& w) {
      std::ostringstream id;
      id << std::this_thread::get_id();
      (void)w.write(id.str());
    }, web::kNonBlocking);
  }

  // Uses the port of the server now running, so a URL has to be built after the last call of
  // startServer.
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }

  // A client whose GET /slow holds its worker at the gate until the test
  // opens it; returns once the handler is inside.
  std::thread holdAWorker();

  // Members are destroyed in reverse order: the server goes first, then the router its handler
  // calls, then the gate its handlers wait at. Moving the server up would break that.
  Gate gate;
  std::unique_ptr<web::Router> router;
  std::unique_ptr<TLSServer> server;
  int port = 0;
};

// ---- a small libcurl client --------------------------------------------------

struct Reply {
  // Stays 0 when the transfer ended without a response, for example after a failed handshake.
  long status = 0;
  std::string body;
  std::string headers;  // raw header block(s)
  // 0 means that curl reused an open connection, which is how the tests observe keep-alive.
  long connects = 0;    // new connections this transfer needed
  CURLcode code = CURLE_OK;
  // Lower-cases the received block but not the argument, which has to be in lower case already. It
  // searches for a plain substring: a leading "\r\n" in the argument pins it to the start of a
  // line, a trailing one pins the end of the value.
  bool hasHeader(const std::string& lowerLine) const {
    std::string lower;
    for (char c : headers) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower.find(lowerLine) != std::string::npos;
  }
};

// Returning fewer bytes than curl handed over would make it abort the transfer.
size_t collectText(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Wraps one curl handle whose open connections are reused from one perform to the next. Tests
// about keep-alive hold on to one object; tests that need a new connection make another.
class Client {
 public:
  Client() : c_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(c_); }
  CURL* handle() { return c_; }

  // A null body sends none, while a pointer to an empty string sends a body of length zero.
  // Transport errors are not asserted here but returned in code, because some tests expect the
  // transfer to fail.
  Reply perform(const std::string& url, const std::string& method = "GET", const std::string* body = nullptr,
                std::vector<std::string> headers = {}) {
    Reply r;
    // Clears the options of the previous request but keeps the live connections, without which the
    // connects counts would say nothing about the server.
    curl_easy_reset(c_);
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, collectText);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c_, CURLOPT_HEADERFUNCTION, collectText);
    curl_easy_setopt(c_, CURLOPT_HEADERDATA, &r.headers);
    // NOBODY makes curl send HEAD and expect no body. With HEAD as a mere custom request name curl
    // would wait for the bytes that Content-Length announces.
    if (method == "HEAD") {
      curl_easy_setopt(c_, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(c_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      // curl keeps this pointer and does not copy the data, so the caller's string has to live
      // until perform returns.
      curl_easy_setopt(c_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // Runs after the defaults, so a test can override them, such as a shorter time-out. The header
    // list is set afterwards and would replace one set here.
    if (setup) setup(c_);
    curl_slist* list = nullptr;
    // A name with a colon and no value, such as "Expect:", tells curl to leave out a header it
    // would otherwise add by itself.
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, list);
    r.code = curl_easy_perform(c_);
    // The list has to live through the transfer. The handle still points to it afterwards, but the
    // next perform resets the handle before using it.
    curl_slist_free_all(list);
    curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(c_, CURLINFO_NUM_CONNECTS, &r.connects);
    return r;
  }

  // Applied to every later perform on this object too, until the test clears or replaces it.
  std::function<void(CURL*)> setup;

 private:
  CURL* c_;
};

// The caller has to open the gate and then join the returned thread: joining first would hang, and
// destroying a thread that was not joined ends the process. It fits one call per fixture, because
// entered stays true and a second call would return without waiting for its own request.
std::thread HTTPServer::holdAWorker() {
  std::thread slow([this] {
    // A client of its own, since a curl handle may not be used by two threads at the same time.
    Client c;
    EXPECT_EQ(c.perform(url("/slow")).body, "slow done");
  });
  std::unique_lock<std::mutex> l(gate.mu);
  gate.cv.wait(l, [&] { return gate.entered; });
  return slow;
}

// ---- the tests ------------------------------------------------------------------------

TEST_F(HTTPServer, KeepAliveServesManyRequestsOnOneConnection) {
  Client c;
  long connects = 0;
  for (int i = 0; i < 5; ++i) {
    Reply r = c.perform(url("/json"));
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    // The JSON text has 11 characters and the newline makes 12. The line ending in the search
    // keeps a length like 120 from matching.
    EXPECT_TRUE(r.hasHeader("content-length: 12\r\n")) << r.headers;
    EXPECT_TRUE(r.hasHeader("\r\ndate: ")) << r.headers;
    connects += r.connects;
  }
  // The first request opens the connection and adds 1; the other four have to add 0.
  EXPECT_EQ(connects, 1);
}

TEST_F(HTTPServer, RemoteAddressAndUnknownRoutes) {
  Client c;
  Reply r = c.perform(url("/remote"));
  // rfind with position 0 looks only at the start of the string, so comparing with 0 is a test for
  // a prefix. It recurs throughout these tests.
  EXPECT_EQ(r.body.rfind("127.0.0.1:", 0), 0u) << r.body;
  EXPECT_NE(r.body.find(" 127.0.0.1"), std::string::npos) << r.body;
  Reply nf = c.perform(url("/nothing"));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  std::string empty;
  Reply na = c.perform(url("/json"), "POST", &empty);
  EXPECT_EQ(na.status, 405);
  // The route was registered for GET alone, so HEAD in this list shows that the router offers it
  // along with GET.
  EXPECT_TRUE(na.hasHeader("allow: get, head\r\n")) << na.headers;
}

TEST_F(HTTPServer, BodyOverTheRouteLimitIsRefusedByTheHandler) {
  // The sizes sit just below the route's limit of 1000, on it, one byte over it, and far over it
  // at 10 MiB, which does not fit into a few reads.
  for (size_t size : {size_t(999), size_t(1000), size_t(1001), size_t(10) << 20}) {
    for (bool expect : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (expect ? " with Expect" : " without Expect"));
      Client c;
      std::string body(size, 'q');
      std::vector<std::string> headers;
      headers.push_back(expect ? "Expect: 100-continue" : "Expect:");
      Reply r = c.perform(url("/limited"), "POST", &body, headers);
      // The client may still be sending the 10 MiB when the refusal is written. Requiring CURLE_OK
      // checks that the reply still arrives and is not lost to a connection cut off mid-body.
      ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
      if (size <= 1000) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "got " + std::to_string(size));
      } else {
        // The handler's own answer (the route's words), and no go ahead for
        // a body that is refused anyway.
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, "Anfrage zu groß");
        EXPECT_FALSE(r.hasHeader("100 continue")) << r.headers;
      }
    }
  }
}

// A chunk announcing more than the route takes is refused as it is
// announced, as a declared length is: waiting for its bytes would hold the
// connection until the body's idle time-out (a minute here).
TEST_F(HTTPServer, AChunkLargerThanTheRouteTakesIsRefusedAtOnce) {
  const std::string huge = "ffffffffffffffff\r\n";  // 2^64 - 1
  // Hexadecimal 3e8 is 3 * 256 + 14 * 16 + 8 = 1000, exactly what /limited takes. One further
  // byte, announced but not sent, is then enough to pass the limit.
  const std::string fits = "3e8\r\n" + std::string(1000, 'q') + "\r\n";
  // The statuses differ because each handler words its own reply to the same read error: /limited
  // answers 413, /upload 400, and /here leaves the status at 200.
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    const char* body;  // a part of the reply's body
  } cases[] = {
      {"buffered on a worker", "POST /limited HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + huge,
       "413", "Anfrage zu groß"},
      {"buffered on the I/O thread", "POST /here HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + huge,
       "200", "Anfrage zu groß on "},
      {"streamed", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + huge, "400",
       "Anfrage zu groß"},
      {"streamed after the go ahead",
       "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n" + huge, "400",
       "Anfrage zu groß"},
      {"the chunk that passes the limit in sum",
       "POST /limited HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + fits + "1\r\n", "413",
       "Anfrage zu groß"},
      // Taken whole, and the connection goes on after it.
      {"chunks up to the limit",
       "POST /limited HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + fits +
           "0\r\n\r\nGET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "200", "got 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTLS raw(port);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.send(c.request));
    bool closed = false;
    std::string got = raw.readToEnd(closed);
    // After a refused chunk the server cannot tell where the next request would begin, so the
    // connection has to end. In the last case it ends because the second request asks for it.
    EXPECT_TRUE(closed) << got;
    // A go ahead the client asked for may come first.
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    if (got.rfind(interim, 0) == 0) got.erase(0, interim.size());
    EXPECT_EQ(got.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u) << got;
    EXPECT_NE(got.find(c.body), std::string::npos) << got;
  }
}

// One Host field naming a host and an optional port, as RFC 9112 asks;
// anything else leaves open whom the request is for.
TEST_F(HTTPServer, HostFieldsThatNameNoOneHostAreRefused) {
  struct Case {
    const char* head;  // after the request line
    const char* status;
  } cases[] = {
      {"Host: x\r\n", "200"},
      {"Host: 127.0.0.1:8443\r\n", "200"},
      {"Host: [::1]:8443\r\n", "200"},
      {"Host: xn--mller-kva.example\r\n", "200"},
      {"Host: a%2Db.example\r\n", "200"},
      {"Host:\r\n", "200"},  // a target without an authority
      {"Host: x\r\nHost: x\r\n", "400"},
      {"Host: x\r\nHost: y\r\n", "400"},
      {"Host: a b\r\n", "400"},
      {"Host: a/b\r\n", "400"},
      {"Host: user@x\r\n", "400"},
      {"Host: x:80a\r\n", "400"},
      {"Host: x:80:81\r\n", "400"},
      {"Host: [::1\r\n", "400"},
      {"Host: a%zz\r\n", "400"},
      {"Host: m\xC3\xBCller.example\r\n", "400"},
  };
  // Each case gets its own connection, since a refusal closes it. The accepted heads ask for the
  // close themselves, so that readToEnd returns for them as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    RawTLS raw(port);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.send(std::string("GET /json HTTP/1.1\r\n") + c.head + "Connection: close\r\n\r\n"));
    bool closed = false;
    std::string got = raw.readToEnd(closed);
    EXPECT_EQ(got.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u) << got;
    EXPECT_TRUE(closed);
  }
  RawTLS old(port);
  // Without a Connection header, because HTTP/1.0 closes after the reply by default.
  ASSERT_TRUE(old.send("GET /json HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n"));
  bool closed = false;
  std::string got = old.readToEnd(closed);
  EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << "also without the version that requires the field: " << got;
}

TEST_F(HTTPServer, ChunkedUploadStreamsThroughTheHandler) {
  const std::string data = pattern(5 << 20);
  // The read position lives outside the callback, because curl calls that many times and passes
  // only this pointer along.
  struct Feed {
    const std::string* data;
    size_t pos = 0;
  } feed{&data};
  Client c;
  c.setup = [&](CURL* h) {
    // UPLOAD makes curl read the body through the callback but would send the method PUT, so the
    // next option renames it to POST.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
    curl_easy_setopt(h, CURLOPT_READDATA, &feed);
    // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt takes
    // variable arguments and could not use the closure object itself.
    curl_easy_setopt(h, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* user) -> size_t {
      auto* f = static_cast<Feed*>(user);
      // Hands out at most 30,000 bytes, less if curl's buffer or the remaining data is smaller. At
      // the end this is 0, which tells curl that the body is complete.
      size_t k = std::min(size * n, std::min<size_t>(f->data->size() - f->pos, 30000));
      std::copy_n(f->data->data() + f->pos, k, buf);
      f->pos += k;
      return k;
    });
  };
  Reply r = c.perform(url("/upload"), "POST", nullptr, {"Transfer-Encoding: chunked"});
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  uint64_t sum = 0;
  // Has to stay the same formula as in the /upload handler, including the cast: a signed char
  // would change the sum for bytes above 127.
  for (char ch : data) sum = sum * 31 + static_cast<unsigned char>(ch);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(data.size()) + " " + std::to_string(sum));
  // The test sets no Expect header; curl adds it itself for an upload whose length it does not
  // know.
  EXPECT_TRUE(r.hasHeader("100 continue")) << "the client waited for the go-ahead: " << r.headers;

  // The connection serves the next request after the chunked body.
  c.setup = nullptr;
  Reply next = c.perform(url("/json"));
  EXPECT_EQ(next.status, 200);
  // Reuse is possible only if the server has read the chunked body up to its very end. Leftover
  // bytes would be taken for the start of the next request.
  EXPECT_EQ(next.connects, 0);
}

TEST_F(HTTPServer, StreamingDownloadAndHead) {
  Client c;
  const size_t size = 20 << 20;
  Reply chunked = c.perform(url("/download?size=" + std::to_string(size)));
  ASSERT_EQ(chunked.code, CURLE_OK);
  EXPECT_EQ(chunked.body.size(), size);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 20 MiB of letters twice.
  EXPECT_TRUE(chunked.body == pattern(size));
  EXPECT_TRUE(chunked.hasHeader("transfer-encoding: chunked")) << chunked.headers;

  Reply sized = c.perform(url("/download?sized=1&size=" + std::to_string(size)));
  EXPECT_TRUE(sized.hasHeader("content-length: " + std::to_string(size))) << sized.headers;
  EXPECT_FALSE(sized.hasHeader("transfer-encoding")) << sized.headers;
  EXPECT_TRUE(sized.body == pattern(size));

  Reply head = c.perform(url("/json"), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD has to announce the length that GET would send, although no body follows.
  EXPECT_TRUE(head.hasHeader("content-length: 12\r\n")) << head.headers;
  Reply headBig = c.perform(url("/download?size=1000000"), "HEAD");
  EXPECT_TRUE(headBig.body.empty());
  EXPECT_FALSE(headBig.hasHeader("transfer-encoding")) << headBig.headers;
  // A stray body byte after one of the HEAD replies would be read as the start of this reply and
  // spoil it.
  Reply after = c.perform(url("/json"));
  EXPECT_EQ(after.body, "{\"ok\":true}\n");
  EXPECT_EQ(after.connects, 0) << "HEAD replies keep the connection usable";
}

TEST_F(HTTPServer, ASlowHandlerDoesNotHoldUpOthers) {
  std::thread slow = holdAWorker();
  // The slow handler holds its worker until the gate opens; others go on.
  for (int i = 0; i < 3; ++i) {
    Client c;
    Reply r = c.perform(url("/json"));
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
  }
  {
    // If the gate were already open, the requests above would prove nothing about running beside a
    // blocked handler.
    std::lock_guard<std::mutex> l(gate.mu);
    EXPECT_FALSE(gate.open) << "the slow request was still running";
  }
  gate.openUp();
  slow.join();
}

TEST_F(HTTPServer, WorkersStuckInLongHandlersAreReplaced) {
  ServerSettings s;
  s.workers = 1;  // the one worker the pool would keep is taken by the slow handler
  startServer(s);
  std::thread slow = holdAWorker();
  Client c;
  // Unlike in SlowBodiesHoldNoWorker, maxWorkers keeps its default, so the pool may start another
  // worker beside the blocked one.
  Reply r = c.perform(url("/json"));
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  {
    std::lock_guard<std::mutex> l(gate.mu);
    EXPECT_FALSE(gate.open);
  }
  gate.openUp();
  slow.join();
}

// Statuses of replies read off one raw connection (pipelined or not).
std::vector<std::string> statusLines(const std::string& got) {
  // "HTTP/1.1 " has nine characters, so the three after them are the status; two replies of 200
  // give {"200", "200"}. The text is searched as a whole, so a body containing that prefix would
  // count too, and an HTTP/1.0 status line would not.
  std::vector<std::string> out;
  for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
    out.push_back(got.substr(at + 9, 3));
  }
  return out;
}

TEST_F(HTTPServer, OneAddressBeyondItsShareWaitsItsTurnAndOnlyAFullQueueIsRefused) {
  ServerSettings s;
  // With two running and two queued, the fifth request at the same time from one address is the
  // first that has no place.
  s.requestsPerClient = 2;
  s.queuedPerClient = 2;
  startServer(s);
  // Two requests of 127.0.0.1 hold their workers at the gate.
  std::vector<std::unique_ptr<RawTLS>> conns;
  auto sendSlow = [&] {
    conns.push_back(std::make_unique<RawTLS>(port, true, true));
    ASSERT_TRUE(conns.back()->ok());
    ASSERT_TRUE(conns.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  };
  sendSlow();
  sendSlow();
  {
    std::unique_lock<std::mutex> l(gate.mu);
    // Both have to be inside before more are sent, or a later request could take a running place
    // and the counts below would not hold.
    gate.cv.wait(l, [&] { return gate.inside == 2; });
  }
  // Of three more, two wait in the address's queue and one finds it full;
  // which one depends on the order the server reads them in.
  for (int i = 0; i < 3; ++i) sendSlow();
  std::vector<pollfd> fds;
  // Skips the first two connections, whose handlers are known to be at the gate. The index in fds
  // is therefore two less than the one in conns.
  for (size_t i = 2; i < conns.size(); ++i) fds.push_back(pollfd{conns[i]->fd(), POLLIN, 0});
  // poll returns how many descriptors are ready: the one refused gets its answer, while the two
  // queued stay silent behind the shut gate.
  ASSERT_EQ(::poll(fds.data(), fds.size(), 20000), 1) << "exactly one is answered at once";
  size_t refused = 0;
  while (!(fds[refused].revents & POLLIN)) ++refused;
  {
    bool closed = false;
    std::string got = conns[2 + refused]->readToEnd(closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got;
    EXPECT_TRUE(closed);
  }
  // Takes the refused connection out, so that the four left are exactly those that have to end
  // with 200.
  conns.erase(conns.begin() + 2 + static_cast<long>(refused));
  // Another address is served meanwhile.
  Client other;
  other.setup = [](CURL* h) { curl_easy_setopt(h, CURLOPT_INTERFACE, "host!127.0.0.2"); };
  Reply r = other.perform(url("/remote"));
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("127.0.0.2:", 0), 0u) << r.body;
  {
    std::lock_guard<std::mutex> l(gate.mu);
    // A queued request that started too early would have raised this count, as it goes up as soon
    // as a handler enters.
    EXPECT_EQ(gate.inside, 2) << "the queued requests did not start while the address's share was taken";
  }
  gate.openUp();
  for (auto& c : conns) {
    bool closed = false;
    std::string got = c->readToEnd(closed);
    EXPECT_EQ(statusLines(got), std::vector<std::string>{"200"}) << got;
    EXPECT_NE(got.find("slow done"), std::string::npos) << got;
  }
  // Answered requests give their share back.
  Client again;
  EXPECT_EQ(again.perform(url("/json")).status, 200);
}

TEST_F(HTTPServer, SlowBodiesHoldNoWorker) {
  ServerSettings s;
  s.workers = 1;
  s.maxWorkers = 1;  // one trickling body on a worker would stop everything
  startServer(s);
  std::vector<std::unique_ptr<RawTLS>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawTLS>(port));
    ASSERT_TRUE(slow.back()->ok());
    // Sends 5 of the 10 announced bytes, so the request stays incomplete until the test sends the
    // rest.
    ASSERT_TRUE(slow.back()->send("POST /trickle HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234"));
  }
  Client c;
  // Shorter than the default of 30 seconds, so that a server blocked by the slow bodies fails the
  // test sooner.
  c.setup = [](CURL* h) { curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L); };
  Reply r = c.perform(url("/json"));
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  {
    std::lock_guard<std::mutex> l(gate.mu);
    EXPECT_EQ(gate.reading, 0) << "no handler runs before its body is here";
  }
  for (auto& conn : slow) {
    ASSERT_TRUE(conn->send("56789"));
    // Follows right behind the last body byte. Two replies show that the server took exactly 10
    // bytes as the body and kept what came after as a request.
    ASSERT_TRUE(conn->send("GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    std::string got = conn->readToEnd(closed);
    EXPECT_EQ(statusLines(got), (std::vector<std::string>{"200", "200"})) << got;
    EXPECT_NE(got.find("got 10"), std::string::npos) << got;
  }
}

TEST_F(HTTPServer, NonBlockingRoutesRunOnTheIOThreadEvenWithEveryWorkerTaken) {
  ServerSettings s;
  // With a single I/O thread the replies of /here all have to carry the same thread id, so the
  // comparisons below can be exact.
  s.ioThreads = 1;
  s.workers = 1;
  s.maxWorkers = 1;
  startServer(s);
  std::thread slow = holdAWorker();
  Client c;
  c.setup = [](CURL* h) { curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L); };
  // The body of this reply is the I/O thread's id, against which the later replies are compared.
  Reply first = c.perform(url("/here"));
  ASSERT_EQ(first.code, CURLE_OK) << curl_easy_strerror(first.code);
  EXPECT_EQ(first.status, 200);
  // A buffered body reaches the handler whole, chunked or not, and the
  // connection goes on after it.
  const std::string body(200000, 'b');
  Reply sized = c.perform(url("/here"), "POST", &body);
  EXPECT_EQ(sized.status, 200);
  EXPECT_EQ(sized.body, "got " + body + " on " + first.body);
  Reply chunked = c.perform(url("/here"), "POST", &body, {"Transfer-Encoding: chunked"});
  EXPECT_EQ(chunked.body, "got " + body + " on " + first.body);
  EXPECT_EQ(chunked.connects, 0);
  {
    std::lock_guard<std::mutex> l(gate.mu);
    EXPECT_FALSE(gate.open);
  }
  // Pipelined: each reply in order on the same thread.
  RawTLS raw(port);
  // The body is "ok" and the next request starts directly after it; only the Content-Length of 2
  // separates them.
  ASSERT_TRUE(raw.send("GET /here HTTP/1.1\r\nHost: x\r\n\r\nPOST /here HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n"
                       "okGET /here HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  std::string got = raw.readToEnd(closed);
  EXPECT_EQ(statusLines(got), (std::vector<std::string>{"200", "200", "200"})) << got;
  EXPECT_NE(got.find("got ok on " + first.body), std::string::npos) << got;
  gate.openUp();
  slow.join();
}

TEST_F(HTTPServer, IdleKeptAliveConnectionsDoNotHoldUpANewClient) {
  ServerSettings s;
  // One thread has to look after all 64 idle connections and the new one, so a read that blocked
  // on any of them would show.
  s.ioThreads = 1;
  startServer(s);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<Client>());
    ASSERT_EQ(idle.back()->perform(url("/json")).status, 200);
  }
  Client fresh;
  Reply r = fresh.perform(url("/json"));
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  // The idle ones were really held open all along.
  for (auto& c : idle) EXPECT_EQ(c->perform(url("/json")).connects, 0);
}

TEST_F(HTTPServer, SilentConnectionsAreClosed) {
  ServerSettings s;
  // All three waits are shortened to 300 ms, since each block below lets a different one run out:
  // the handshake or head, the body, and the pause between requests.
  s.readHeaderTimeout = std::chrono::milliseconds(300);
  s.idleTimeout = std::chrono::milliseconds(300);
  s.bodyIdleTimeout = std::chrono::milliseconds(300);
  startServer(s);
  bool closed = false;
  {
    testing::internal::CaptureStderr();
    RawTLS silent(port, false);  // not even a handshake
    ASSERT_TRUE(silent.ok());
    // Returns when the server ends the connection, so the test does not have to guess how long the
    // time-out takes.
    silent.readToEnd(closed);
    // The time-out closes the socket first; the log line follows at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_NE(log.find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << log;
  }
  {
    RawTLS partial(port);
    ASSERT_TRUE(partial.ok());
    ASSERT_TRUE(partial.send("GET /json HTTP/1.1\r\nHost: x\r\n"));  // the header never ends
    std::string got = partial.readToEnd(closed);
    EXPECT_TRUE(closed);
    // A client that did not finish its head gets no reply at all, only the close.
    EXPECT_EQ(got, "");
  }
  {
    RawTLS stalled(port);
    ASSERT_TRUE(stalled.ok());
    // Declares 100 bytes and sends 10, then falls silent while the server waits for the body.
    ASSERT_TRUE(stalled.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
    std::string got = stalled.readToEnd(closed);
    EXPECT_TRUE(closed);
    // Checks only that the upload did not pass as complete, and leaves open whether some other
    // reply comes before the close.
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got;
  }
  {
    Client c;
    EXPECT_EQ(c.perform(url("/json")).connects, 1);
    // Three times the idle time, which leaves a margin on a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(c.perform(url("/json")).connects, 1) << "the idle connection was closed";
  }
}

// The idle time counts from the end of the last reply, however long the
// connection has been open, and a head that comes in pieces after an idle
// wait is still read whole.
TEST_F(HTTPServer, KeptAliveConnectionInUseOutlivesTheIdleTime) {
  ServerSettings s;
  s.idleTimeout = std::chrono::milliseconds(300);
  startServer(s);
  Client c;
  EXPECT_EQ(c.perform(url("/json")).connects, 1);
  // Eight pauses of 150 ms make 1200 ms, four times the idle time, while each single pause stays
  // at half of it. A timer counted from the start of the connection would cut it after about two
  // requests.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(c.perform(url("/json")).connects, 0) << "request " << i << " needed a new connection";
  }

  RawTLS split(port);
  ASSERT_TRUE(split.ok());
  ASSERT_TRUE(split.send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The second head arrives without its end. The server must neither answer it early nor lose this
  // part when the rest follows.
  ASSERT_TRUE(split.send("GET /json HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(split.send("Host: x\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  std::string got = split.readToEnd(closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(statusLines(got), (std::vector<std::string>{"200", "200"})) << got;
}

TEST_F(HTTPServer, OldTLSIsRefused) {
  Client c;
  c.setup = [](CURL* h) {
    // Sets the lowest and the highest version to TLS 1.1, so the client cannot move up to one the
    // server takes.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_1) | long(CURL_SSLVERSION_MAX_TLSv1_1));
    // Let the client offer TLS 1.1 at all; only the server may say no.
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
  };
  testing::internal::CaptureStderr();
  Reply old = c.perform(url("/json"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server logs after its alert went out
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(old.code, CURLE_OK);
  EXPECT_NE(log.find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << log;

  // TLS 1.2 is also given as the maximum, as curl would otherwise negotiate 1.3 and the older
  // version would go untested.
  for (long version : {long(CURL_SSLVERSION_TLSv1_2) | long(CURL_SSLVERSION_MAX_TLSv1_2), long(CURL_SSLVERSION_TLSv1_3)}) {
    Client ok;
    ok.setup = [version](CURL* h) { curl_easy_setopt(h, CURLOPT_SSLVERSION, version); };
    EXPECT_EQ(ok.perform(url("/json")).status, 200) << version;
  }
}

// TLS 1.2 only with forward secrecy and authenticated encryption, in the
// server's order, for the panel's own ECDSA key and for an RSA key an
// administrator may put in its place.
TEST_F(HTTPServer, TLS12TakesOnlyAEADSuitesWithForwardSecrecyInItsOwnOrder) {
  testenv::TempDir dir;
  // Makes a throwaway RSA certificate in the temporary directory, because the suite's own pair has
  // an ECDSA key and cannot be used with the RSA suites.
  base::ProcessResult made =
      base::RunProcess("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.sub("key.pem"), "-out",
                                   dir.sub("cert.pem"), "-days", "1", "-subj", "/CN=localhost"});
  ASSERT_EQ(made.failure, "") << made.output;
  // In the first case the client names ChaCha20 first and AES-128 last, yet AES-128 has to be
  // agreed, which shows that the server's order decides. The following two remove the winner in
  // turn and so reveal the second and third choice.
  struct Case {
    const char* key;
    const char* offered;
    const char* agreed;  // "" when the handshake fails
  } cases[] = {
      {"ecdsa", "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ecdsa", "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ecdsa", "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"ecdsa", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256", ""},
      {"ecdsa", "AES128-GCM-SHA256:DHE-RSA-AES128-GCM-SHA256", ""},
      {"rsa", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"rsa", "ECDHE-RSA-AES128-SHA:AES256-SHA:AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.offered);
    // A server of its own per case, as the certificate is fixed at construction. It runs beside
    // the fixture's server on another port and needs no dispatch.
    TLSServer tls(ServerSettings{"127.0.0.1:0"},
                  std::string(c.key) == "rsa" ? testenv::ReadText(dir.sub("cert.pem")) : testPair().certPEM,
                  std::string(c.key) == "rsa" ? testenv::ReadText(dir.sub("key.pem")) : testPair().keyPEM,
                  [](web::Request&, web::Response& w) { (void)w.write("ok"); });
    ASSERT_FALSE(tls.Start());
    testing::internal::CaptureStderr();  // a refused handshake is logged
    // Limited to TLS 1.2, since TLS 1.3 has suites of its own that the offered list does not
    // govern. The handshake happens in the constructor, so its outcome can be read right after.
    testenv::RawTLS raw(tls.Port(), testenv::RawTLSOptions{.handshake = true, .tls12 = true, .source = "", .ciphers = c.offered});
    (void)testing::internal::GetCapturedStderr();
    // An empty agreed string stands for a refused handshake, so ok() has to be false exactly then.
    EXPECT_EQ(raw.ok(), *c.agreed != '\0');
    EXPECT_EQ(raw.cipher(), c.agreed);
  }
}

TEST_F(HTTPServer, PlainHTTPOnTheTLSPortGetsAHint) {
  RawTLS plain(port, false);
  // Sent without a handshake, so the server finds plain text where a TLS record should begin. It
  // has to answer in plain text as well, or the client could not read the hint.
  ASSERT_TRUE(plain.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool closed = false;
  EXPECT_EQ(plain.readToEnd(closed), "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
}

TEST_F(HTTPServer, BrokenRequestsAndReplies) {
  {
    RawTLS raw(port);
    // Has the three words of a request line, but the last one is not an HTTP version.
    ASSERT_TRUE(raw.send("NOT A REQUEST\r\n\r\n"));
    bool closed = false;
    std::string got = raw.readToEnd(closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
  }
  {
    RawTLS raw(port);
    ASSERT_TRUE(raw.send("GET /json HTTP/1.1\r\n\r\n"));
    bool closed = false;
    std::string got = raw.readToEnd(closed);
    EXPECT_NE(got.find("missing required Host header"), std::string::npos) << got;
  }
  {
    RawTLS raw(port);
    ASSERT_TRUE(raw.send("GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(raw.readToEnd(closed).rfind("HTTP/1.1 400", 0), 0u);
  }
  {
    // Body framings that two parsers could read differently are refused.
    struct Case {
      const char* request;
      const char* status;
    };
    const Case cases[] = {
        {"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /json HTTP/1.1\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\n"},
        {"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const Case& c : cases) {
      RawTLS raw(port);
      ASSERT_TRUE(raw.send(c.request));
      bool closed = false;
      std::string got = raw.readToEnd(closed);
      EXPECT_EQ(got.rfind(c.status, 0), 0u) << got;
      EXPECT_TRUE(closed);
    }
  }
  {
    RawTLS raw(port);
    // HTTP/1.0 does not require the Host field, so the head that is refused above for version 1.1
    // passes here.
    ASSERT_TRUE(raw.send("GET /json HTTP/1.0\r\n\r\n"));
    bool closed = false;
    std::string got = raw.readToEnd(closed);
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
    EXPECT_TRUE(closed) << "HTTP/1.0 without keep-alive ends the connection";
  }
  Client c;
  Reply inject = c.perform(url("/inject"));
  // The leading line break matters: the text x-evil does appear in the reply, but only inside the
  // value of the other field.
  EXPECT_FALSE(inject.hasHeader("\r\nx-evil:")) << inject.headers;
  // CR and LF each became a space, hence the two spaces between the parts.
  EXPECT_TRUE(inject.hasHeader("x-value: a  x-evil: 1\r\n")) << inject.headers;
  EXPECT_FALSE(inject.hasHeader("bad name")) << inject.headers;
  testing::internal::CaptureStderr();
  Reply thrown = c.perform(url("/throw"));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(thrown.status, 500);
  // Sent after the exception, to show that it cost one reply and not the worker or the process.
  EXPECT_EQ(c.perform(url("/json")).status, 200) << "the server lives on";
}

TEST_F(HTTPServer, MalformedHeadsEndOnlyTheirConnection) {
  // 64 bytes more than 64 KiB, used once as a value and once as part of a name.
  const std::string big(65600, 'a');
  std::string manyFields;
  // No field is longer than 11 bytes, but together they come to 108,890. This tests the head as a
  // whole where the two cases before it test a single long field.
  for (int i = 0; i < 10000; ++i) manyFields += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const char* name;
    std::string head;     // after the request line
    const char* status;   // the reply's start
  } cases[] = {
      {"huge value", "X-Big: " + big + "\r\n", "HTTP/1.1 431 "},
      {"huge name", "X-" + big + ": a\r\n", "HTTP/1.1 431 "},
      {"10,000 tiny fields", manyFields, "HTTP/1.1 431 "},
      {"NUL in a value", std::string("X-A: a\0b\r\n", 11), "HTTP/1.1 400 "},
      {"bare CR in a value", "X-A: a\rb\r\n", "HTTP/1.1 400 "},
      {"bare CR ending a line", "X-A: a\rX-B: b\r\n", "HTTP/1.1 400 "},
      {"obs-fold", "X-A: a\r\n b\r\n", "HTTP/1.1 200 "},
      {"space before the colon", "X-A : a\r\n", "HTTP/1.1 400 "},
      {"no colon", "X-A\r\n", "HTTP/1.1 400 "},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawTLS raw(port);
      ASSERT_TRUE(raw.ok());
      ASSERT_TRUE(raw.send("GET /json HTTP/1.1\r\nHost: x\r\n" + c.head + "Connection: close\r\n\r\n"));
      bool closed = false;
      std::string got = raw.readToEnd(closed);
      // Compares only as many characters as the expected start has, and prints at most 200 of the
      // reply on failure.
      EXPECT_EQ(got.substr(0, std::strlen(c.status)), c.status) << got.substr(0, 200);
      EXPECT_TRUE(closed);
    }
    // A new client after each bad head, so a server that went down is noticed in the case that
    // caused it.
    Client next;
    Reply r = next.perform(url("/json"));
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
  }
  (void)testing::internal::GetCapturedStderr();
}

TEST_F(HTTPServer, PipelinedRequestsAreAnsweredInOrder) {
  RawTLS raw(port);
  // Both requests leave in one send, so the second is already there while the first is being
  // answered.
  ASSERT_TRUE(raw.send("GET /json HTTP/1.1\r\nHost: x\r\n\r\nGET /remote HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  std::string got = raw.readToEnd(closed);
  size_t first = got.find("{\"ok\":true}");
  size_t second = got.find("127.0.0.1:");
  EXPECT_NE(first, std::string::npos) << got;
  EXPECT_NE(second, std::string::npos) << got;
  // Means something only together with the two checks above, since a missing text gives npos, the
  // largest value.
  EXPECT_LT(first, second);
  EXPECT_TRUE(closed);
}

TEST_F(HTTPServer, AllAddressesMeansIPv4AndIPv6) {
  ServerSettings s;
  // No host before the colon means every local address; the port is still the kernel's choice.
  s.listen = ":0";
  startServer(s);
  Client c;
  Reply v4 = c.perform("https://127.0.0.1:" + std::to_string(port) + "/remote");
  EXPECT_EQ(v4.body.rfind("127.0.0.1:", 0), 0u) << "IPv4 clients are not written as ::ffff: " << v4.body;
  Reply v6 = c.perform("https://[::1]:" + std::to_string(port) + "/remote");
  // Skipped when the connection fails, because a machine without IPv6 has no ::1 to connect to.
  if (v6.code == CURLE_OK) {
    // An IPv6 address with a port is written in brackets, as its own colons could not be told from
    // the port's; the plain client address has none.
    EXPECT_EQ(v6.body.rfind("[::1]:", 0), 0u) << v6.body;
    EXPECT_NE(v6.body.find(" ::1"), std::string::npos) << v6.body;
  }
}

TEST_F(HTTPServer, ListenErrors) {
  // Asks for the port that the fixture's server is listening on, so the bind has to fail while
  // that server runs.
  TLSServer taken(ServerSettings{"127.0.0.1:" + std::to_string(port)}, testPair().certPEM, testPair().keyPEM,
                  [](web::Request&, web::Response&) {});
  base::Error e = taken.Start();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  TLSServer noPort(ServerSettings{"127.0.0.1"}, testPair().certPEM, testPair().keyPEM, [](web::Request&, web::Response&) {});
  EXPECT_TRUE(noPort.Start());
  // The constructor takes the unusable key without complaint; the error comes from Start, like the
  // other two.
  TLSServer badKey(ServerSettings{"127.0.0.1:0"}, testPair().certPEM, "junk", [](web::Request&, web::Response&) {});
  EXPECT_TRUE(badKey.Start());
}

TEST_F(HTTPServer, ServerSocketsAreCloseOnExec) {
  Client c;
  // The client has to stay alive until the end of the test, because its destructor would close the
  // connection and leave just the listener to check.
  ASSERT_EQ(c.perform(url("/json")).status, 200);  // one accepted connection stays open
  int checked = 0;
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    // Skips the standard streams and the descriptor that opendir itself holds. The entries "." and
    // ".." become 0 in atoi and are skipped here too.
    if (fd <= 2 || fd == ::dirfd(d)) continue;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.ss_family != AF_INET) continue;
    // The server runs in this process, so both ends of the connection appear in the list. The
    // listener and the accepted socket have the server's port as their local one, the client's end
    // has another.
    if (ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port) != port) continue;  // a client's socket
    ++checked;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  ::closedir(d);
  // Guards against a loop that matched nothing, which would otherwise pass without having checked
  // a single socket.
  EXPECT_GE(checked, 2) << "the listener and the accepted connection";
}

}  // namespace
