// A new client's latency on the real `kovra serve` (test mode), alone and
// while 1,000 slow connections from 250 loopback addresses are open: half of
// them trickle a login body a byte a second, half a request head. Closed
// ones (the server cuts them off) are opened again at once, so 1,000 stay
// open the whole time. A new client is a fresh TLS connection sending
// GET /api/health.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/panel_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlow = 1000;
constexpr int kAddresses = 250;
constexpr int kSamples = 300;

SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);  // no tickets to read after the handshake
    return c;
  }();
  return ctx;
}

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  ~Conn() { close(); }
  void close() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    ssl = nullptr;
    fd = -1;
    ERR_clear_error();
  }
  bool open(int port, const std::string& from) {
    close();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (!from.empty()) {
      ::inet_pton(AF_INET, from.c_str(), &sa.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    }
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl = SSL_new(clientContext());
    SSL_set_fd(ssl, fd);
    return SSL_connect(ssl) == 1;
  }
  bool send(const std::string& s) { return ssl && SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0; }
  // Whether the server has closed it (without waiting).
  bool ended() const {
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

// Milliseconds of one new client: connect, handshake, request, whole reply.
double newClient(int port) {
  const auto start = Clock::now();
  Conn c;
  if (!c.open(port, "") || !c.send("GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return -1;
  std::string got;
  char buf[4096];
  for (int n; (n = SSL_read(c.ssl, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  if (got.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double p50 = 0, p99 = 0;
  int failed = 0;
};

// At least kSamples new clients, and for at least minTime.
Figures sample(int port, std::chrono::seconds minTime = std::chrono::seconds(0)) {
  std::vector<double> ms;
  Figures f;
  const auto until = Clock::now() + minTime;
  for (int i = 0; i < kSamples || Clock::now() < until; ++i) {
    double t = newClient(port);
    if (t < 0) {
      ++f.failed;
    } else {
      ms.push_back(t);
    }
  }
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

std::string source(int i) { return "127.0.2." + std::to_string(1 + i % kAddresses); }

std::string head(int i) {
  if (i % 2 == 0) {
    return "POST /api/login HTTP/1.1\r\nHost: x\r\nX-Requested-With: panel\r\nContent-Length: 1000\r\n\r\n{\"user\":";
  }
  return "GET /api/health HTTP/1.1\r\nHost: x\r\n";
}

}  // namespace

int main() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  testenv::PanelProcess panel;
  const int port = panel.port();
  sample(port);  // warm-up
  const Figures alone = sample(port);

  std::vector<Conn> slow(kSlow);
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  for (int i = 0; i < kSlow; ++i) {
    if (slow[i].open(port, source(i))) slow[i].send(head(i));
  }
  std::thread trickle([&] {
    while (!stop) {
      for (int i = 0; i < kSlow && !stop; ++i) {
        if (slow[i].ssl == nullptr || slow[i].ended() || !slow[i].send(i % 2 == 0 ? " " : "X-A: b\r\n")) {
          ++reopened;
          if (slow[i].open(port, source(i))) slow[i].send(head(i));
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  // Long enough for the server to cut off the first ones and for their
  // replacements to come.
  const Figures busy = sample(port, std::chrono::seconds(15));
  stop = true;
  trickle.join();

  std::printf("slow_clients: neuer Client (TLS-Verbindung + GET /api/health): allein p50 %.2f ms p99 %.2f ms;"
              " neben %d langsamen Verbindungen von %d Adressen p50 %.2f ms p99 %.2f ms (%ld neu geöffnet)%s\n",
              alone.p50, alone.p99, kSlow, kAddresses, busy.p50, busy.p99, reopened.load(),
              alone.failed + busy.failed ? (" – " + std::to_string(alone.failed + busy.failed) + " Fehler").c_str() : "");
  return 0;
}
