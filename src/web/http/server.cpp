// The one translation unit that holds Boost.Beast and Asio (they cost a lot
// to compile; nothing else includes them).
//
// Threads: each I/O thread runs an io_context of its own, and a connection
// lives on one of them; while it waits for a request it costs no thread at
// all. The I/O thread reads the request's head and, unless the route streams
// its body (uploads), the body too: a client that sends slowly holds nothing
// but its connection. Then the Dispatch decides. A handler that does not
// block runs right there, its reply collected and written asynchronously.
// Any other passes the connection to a worker of the pool (the worker
// phase): no operation is pending then and the worker alone touches it. The
// worker writes the response itself, blocking, which is the backpressure of
// a large download; a streamed body's read is posted to the I/O thread (it
// needs the idle time-out) while the worker waits for it. At the end the
// worker starts the read of the next request, which hands the connection
// back. The worker phase is what a client can hold on to (by taking a
// streamed upload or a reply slowly), so one client holds only
// kRequestsPerClient workers at a time and its further requests wait in a
// queue of their own; the pool itself has a hard bound (worker_pool.h).
#include "web/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "web/http/worker_pool.h"
#include "web/client_group.h"

namespace web::http {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Stream = ssl::stream<beast::tcp_stream>;

constexpr size_t kSinkBuffer = 64 * 1024;      // response bytes collected before a write
constexpr size_t kReadChunk = 64 * 1024;       // body bytes asked from TLS at once
constexpr size_t kIdleRead = 4 * 1024;         // the first read of a kept-alive connection
constexpr auto kLinger = std::chrono::milliseconds(1000);  // for the client to take a last reply
// Requests in progress per client (see clientKey): a browser keeps at most
// six connections to a host, so this leaves room for a few administrators
// behind one address, and still only an eighth of the pool's bound.
constexpr unsigned kRequestsPerClient = 32;
// Header fields of one request: a browser sends a few dozen; thousands of
// tiny ones only cost memory and time in every lookup.
constexpr size_t kMaxFields = 1000;
// One field's name or value; the longest a browser sends is a cookie of a
// few KiB.
constexpr size_t kMaxFieldBytes = 64 * 1024;
// What a handler's read of a body longer than its route takes fails with
// (the same words as web::Request's own check of a declared length).
constexpr const char* kBodyTooLarge = "Anfrage zu groß";
// TLS 1.2 suites in the server's order of preference (OpenSSL names).
constexpr const char* kTLS12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

// ---- small helpers ----------------------------------------------------------

// The peer's host as text: IPv4 dotted, IPv6 with its zone, an IPv4 client
// of the dual-stack socket as IPv4 (as everything that keys on addresses
// expects).
std::string formatHost(const sockaddr_storage& sa, bool& v6) {
  char text[INET6_ADDRSTRLEN] = "";
  v6 = false;
  if (sa.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, text, sizeof text);
    return text;
  }
  if (sa.ss_family != AF_INET6) return "";
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    return text;
  }
  v6 = true;
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  std::string host = text;
  if (in6->sin6_scope_id != 0) {
    char ifname[IF_NAMESIZE] = "";
    if (::if_indextoname(in6->sin6_scope_id, ifname)) {
      host += "%" + std::string(ifname);
    } else {
      host += "%" + std::to_string(in6->sin6_scope_id);
    }
  }
  return host;
}

int portOf(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  return 0;
}

std::string errnoText(int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

// How a failed read or handshake reads in the log.
std::string ioErrorText(const beast::error_code& ec) {
  if (ec == net::error::eof || ec == ssl::error::stream_truncated) return "EOF";
  if (ec == beast::error::timeout) return "i/o timeout";
  return ec.message();
}

bool quietReadError(const beast::error_code& ec) {
  return ec == net::error::eof || ec == ssl::error::stream_truncated || ec == beast::error::timeout ||
         ec == net::error::connection_reset || ec == net::error::operation_aborted ||
         ec == net::error::bad_descriptor || ec == bhttp::error::end_of_stream || ec == net::error::broken_pipe;
}

// The characters of a header name (RFC 9110 tchar), looked up for every
// character of every header of every reply.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = t[static_cast<size_t>(c - 'a' + 'A')] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

// A header value that cannot break out of its line.
void appendHeaderValue(std::string& out, std::string_view v) {
  v = base::Trim(v, " \t");
  while (true) {
    const auto end = std::find_if(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; });
    const auto n = static_cast<size_t>(end - v.begin());
    out.append(v.data(), n);
    if (end == v.end()) return;
    out.push_back(' ');
    v.remove_prefix(n + 1);
  }
}

const std::string& cachedDate() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  int64_t now = static_cast<int64_t>(::time(nullptr));
  if (now != second) {
    second = now;
    text = HTTPDate(now);
  }
  return text;
}

// A Host field's value as URIs write a host and port: a registered name or
// IPv4 address, or an address in brackets, then an optional ":" and digits.
// Empty is allowed (a target without an authority).
bool validHostField(std::string_view v) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  auto nameChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
  };
  size_t i = 0;
  if (!v.empty() && v[0] == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (size_t k = 1; k < close; ++k) {
      if (!nameChar(v[k]) && v[k] != ':' && v[k] != '%') return false;
    }
    i = close + 1;
  } else {
    while (i < v.size() && v[i] != ':') {
      if (v[i] == '%') {
        if (i + 2 >= v.size() || !hex(v[i + 1]) || !hex(v[i + 2])) return false;
        i += 3;
        continue;
      }
      if (!nameChar(v[i])) return false;
      ++i;
    }
  }
  if (i == v.size()) return true;
  if (v[i] != ':') return false;
  return std::all_of(v.begin() + static_cast<long>(i) + 1, v.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool looksLikeHTTP(std::string_view first) {
  if (first.size() < 5) return false;
  std::string_view h = first.substr(0, 5);
  return h == "GET /" || h == "HEAD " || h == "POST " || h == "PUT /" || h == "OPTIO";
}

// ---- the request parser ---------------------------------------------------------

// Reads the head straight into the handler's Request and hands body bytes to
// wherever the connection points it. (Beast's own parser keeps its fields in
// a container that throws from inside the read's completion once a name or
// value passes 64 KiB; this one refuses such a field with 431.)
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  int version() const { return version_; }
  int hostFields() const { return hostFields_; }
  // The value of the (first) Host field.
  const std::string& host() const { return host_; }
  bool hasTransferEncoding() const { return hasTransferEncoding_; }
  bool expectContinue() const { return expectContinue_; }

  // Body bytes are appended to s; beyond cap they are consumed and dropped
  // (the body has failed by then, and the connection ends after the reply).
  void bodyToString(std::string* s, size_t cap) {
    toString_ = s;
    cap_ = cap;
  }
  // Body bytes are copied to out, at most room of them (streaming).
  void bodyInto(char* out, size_t room) {
    out_ = out;
    room_ = room;
  }
  size_t roomLeft() const { return room_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = bhttp::error::bad_version; }
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (headerDone_) return;  // the trailer of a chunked body is not passed on
    if (++fields_ > kMaxFields || nameText.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (name == bhttp::field::host) {
      if (hostFields_++ == 0) host_.assign(value.data(), value.size());
    } else if (name == bhttp::field::transfer_encoding) {
      hasTransferEncoding_ = true;
    } else if (name == bhttp::field::expect) {
      expectContinue_ = base::EqualFold(base::Trim(std::string_view(value.data(), value.size()), " \t"), "100-continue");
    }
    req_.headers.add(std::string(nameText), std::string(value));
  }
  void on_header_impl(beast::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t take(beast::string_view body, beast::error_code& ec) {
    if (toString_) {
      size_t keep = std::min(body.size(), cap_ > toString_->size() ? cap_ - toString_->size() : 0);
      toString_->append(body.data(), keep);
      return body.size();
    }
    if (room_ == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    size_t k = std::min(room_, body.size());
    std::memcpy(out_, body.data(), k);
    out_ += k;
    room_ -= k;
    return k;
  }

  Request& req_;
  int version_ = 11;
  size_t fields_ = 0;
  bool headerDone_ = false;
  int hostFields_ = 0;
  std::string host_;
  bool hasTransferEncoding_ = false;
  bool expectContinue_ = false;
  std::string* toString_ = nullptr;
  size_t cap_ = 0;
  char* out_ = nullptr;
  size_t room_ = 0;
};

// ---- the server's shared state ---------------------------------------------

class Conn;

// Requests of one client on workers, and those waiting for one.
struct ClientShare {
  unsigned running = 0;
  std::deque<std::shared_ptr<Conn>> waiting;
};

enum class Admission { Run, Queued, Refused };

struct Shared {
  ServerSettings settings;
  Handler handler;
  // One io_context per I/O thread: a connection stays on one of them, so its
  // handlers need no strand and no thread wakes another for its work.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::atomic<size_t> nextIOC{0};
  // Requests read, one counter per I/O thread on a line of its own.
  struct alignas(64) Counter {
    std::atomic<uint64_t> n{0};
  };
  std::unique_ptr<Counter[]> seen;
  ssl::context ctx{ssl::context::tls_server};
  WorkerPool pool;
  std::atomic<bool> stopping{false};

  std::mutex connMu;
  std::condition_variable connCv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

  // Requests of each client that hold a worker (from the start of their
  // handler until the connection is handed back), and those waiting for
  // their turn, so that one client cannot take the whole pool.
  std::mutex clientMu;
  std::unordered_map<std::string, ClientShare> clients;
  const unsigned perClient;
  const unsigned queuedPerClient;

  Shared(ServerSettings s, Handler h)
      : settings(std::move(s)),
        handler(std::move(h)),
        pool(settings.workers ? settings.workers : std::max(4u, std::thread::hardware_concurrency()),
             settings.maxWorkers ? settings.maxWorkers : kMaxWorkers),
        perClient(settings.requestsPerClient ? settings.requestsPerClient : kRequestsPerClient),
        queuedPerClient(settings.queuedPerClient ? settings.queuedPerClient : 4 * perClient) {
    // Half the cores: the panel shares its machine with the sites it hosts
    // and has few clients at once. A thread on every core made a burst's
    // threads wake and wait for each other and for the rest of the machine:
    // 8 kept-alive clients were served a quarter slower than with half, and
    // 64 no faster.
    unsigned n = settings.ioThreads ? settings.ioThreads : std::max(1u, std::thread::hardware_concurrency() / 2);
    for (unsigned i = 0; i < n; ++i) iocs.push_back(std::make_unique<net::io_context>(1));
    seen = std::make_unique<Counter[]>(n);
  }

  Admission admit(const std::string& key, const std::shared_ptr<Conn>& conn) {
    std::lock_guard<std::mutex> lock(clientMu);
    ClientShare& share = clients[key];
    if (share.running < perClient) {
      ++share.running;
      return Admission::Run;
    }
    if (share.waiting.size() >= queuedPerClient) return Admission::Refused;
    share.waiting.push_back(conn);
    return Admission::Queued;
  }

  // A request of the client left its worker: the client's next waiting one
  // takes the place (nothing waits when the server stops).
  void leave(const std::string& key);
};

// ---- one connection -----------------------------------------------------------

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Shared& srv, tcp::socket&& socket, size_t ioIndex, std::string remote, std::string client)
      : srv_(srv), stream_(std::move(socket), srv.ctx), idleTimer_(stream_.get_executor()),
        buf_(srv.settings.maxHeaderBytes + 2 * kReadChunk), seen_(srv.seen[ioIndex].n), remote_(std::move(remote)),
        client_(std::move(client)) {}

  ~Conn() {
    if (holdsWorker_) srv_.leave(client_);
    std::lock_guard<std::mutex> lock(srv_.connMu);
    srv_.conns.erase(this);
    srv_.connCv.notify_all();
  }

  net::any_io_executor get_executor() { return stream_.get_executor(); }

  // ---- on the connection's I/O thread ----

  void start() {
    auto& tcpStream = beast::get_lowest_layer(stream_);
    beast::error_code ignored;
    tcpStream.socket().set_option(tcp::no_delay(true), ignored);
    tcpStream.expires_after(srv_.settings.readHeaderTimeout);
    // A look at the first bytes tells a plain-HTTP request sent to this port.
    tcpStream.async_read_some(buf_.prepare(kIdleRead), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->guarded([&] { self->onFirstBytes(ec, n); });
    });
  }

  // For Stop, from any phase (posted to the I/O thread, where nothing else
  // can close the socket meanwhile): the socket is shut down but not closed, so a
  // worker blocked in a write wakes up and no descriptor number is freed
  // under its feet; the connection then ends on its usual paths.
  void stopNow() {
    if (closed_) return;
    ::shutdown(beast::get_lowest_layer(stream_).socket().native_handle(), SHUT_RDWR);
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    idleTimer_.cancel();
    auto& tcpStream = beast::get_lowest_layer(stream_);
    beast::error_code ignored;
    tcpStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcpStream.close();
  }

  // ---- on a worker ----

  void serveOnWorker() {
    holdsWorker_ = true;
    bool aborted = exchange(false);
    finishExchange(aborted);
  }

 private:
  friend class BodyBridge;
  friend class SinkBridge;

  // Every completion runs through here: whatever it throws ends this
  // connection alone, never the I/O thread.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      fault(e.what());
    } catch (...) {
      fault("unbekannte Ausnahme");
    }
  }

  void fault(const std::string& what) {
    if (!faulted_) base::LogRaw("http: interner Fehler bei " + remote_ + ": " + what);
    faulted_ = true;
    closeNow();
  }

  template <class F>
  auto completion(F f) {
    return [self = shared_from_this(), f = std::move(f)](beast::error_code ec, size_t n) mutable {
      self->guarded([&] { f(ec, n); });
    };
  }

  void onFirstBytes(beast::error_code ec, size_t n) {
    if (ec) {
      handshakeFailed(ec);
      return;
    }
    buf_.commit(n);
    std::string_view first(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (looksLikeHTTP(first)) {
      replyAndClose("HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
      return;
    }
    stream_.async_handshake(ssl::stream_base::server, buf_.data(),
                            completion([this](beast::error_code e, size_t used) { onHandshake(e, used); }));
  }

  void handshakeFailed(const beast::error_code& ec) {
    if (!closed_ && ec != net::error::operation_aborted) {
      base::LogRaw("http: TLS handshake error from " + remote_ + ": " + ioErrorText(ec));
    }
    closeNow();
  }

  void onHandshake(beast::error_code ec, size_t) {
    buf_.consume(buf_.size());
    if (ec) {
      handshakeFailed(ec);
      return;
    }
    handshakeDone_ = true;
    readRequest();
  }

  // Starts reading the next request: on the I/O thread, or on the worker
  // that just finished one (nothing else touches the connection then).
  void readRequest() {
    if (closed_ || srv_.stopping) {
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
      return;
    }
    req_ = std::make_unique<Request>();
    parser_.emplace(*req_);
    parser_->header_limit(static_cast<std::uint32_t>(srv_.settings.maxHeaderBytes));
    parser_->body_limit(boost::none);
    plan_ = Dispatch{};
    body_.clear();
    bodyRead_ = 0;
    bodyBuffered_ = bodySkipped_ = continueSent_ = false;
    if (buf_.size() > 0 || first_) {
      readHeader();
      return;
    }
    // Idle between requests: the header clock starts with the first byte.
    beast::get_lowest_layer(stream_).expires_never();
    beginIdle();
    stream_.async_read_some(buf_.prepare(kIdleRead), completion([this](beast::error_code ec, size_t n) {
                              idleSince_.store(0);
                              if (ec) {
                                closeNow();
                                return;
                              }
                              buf_.commit(n);
                              headerFromBuffer();
                            }));
  }

  // A call of what on this connection if it still exists, for the timer:
  // a pending wait does not keep an ended connection.
  auto weakly(void (Conn::*what)()) {
    return [weak = weak_from_this(), what] {
      if (auto self = weak.lock()) self->guarded([&] { ((*self).*what)(); });
    };
  }

  // The idle time-out. A time limit on each idle read would cost every
  // request a change of the kernel's timer and a further turn of the I/O
  // loop; this timer is set once and, when it fires, looks at when the
  // wait began: it ends the connection, waits for the rest, or leaves the
  // next wait to set it again. The wait may begin on a worker; the timer
  // itself is only touched on the I/O thread.
  void beginIdle() {
    idleSince_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    if (!idleArmed_.exchange(true)) net::post(stream_.get_executor(), weakly(&Conn::onIdleTimer));
  }

  void onIdleTimer() {
    while (!closed_) {
      const auto since = idleSince_.load();
      if (since != 0) {
        const auto deadline = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since)) +
                              srv_.settings.idleTimeout;
        if (std::chrono::steady_clock::now() >= deadline) {
          closeNow();
          return;
        }
        idleTimer_.expires_at(deadline);
        idleTimer_.async_wait([fire = weakly(&Conn::onIdleTimer)](beast::error_code ec) {
          if (!ec) fire();
        });
        return;
      }
      // Busy: the next wait sets the timer again, unless it began just now
      // and saw it still set.
      idleArmed_.store(false);
      if (idleSince_.load() == 0 || idleArmed_.exchange(true)) return;
    }
  }

  // The head of a request that came whole with its first bytes is parsed
  // in place, without a turn through the I/O loop; the rest of a head is
  // read under the header time limit.
  void headerFromBuffer() {
    beast::error_code ec;
    const size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == bhttp::error::need_more || (!ec && !parser_->is_header_done())) {
      readHeader();
      return;
    }
    onHeader(ec);
  }

  void readHeader() {
    beast::get_lowest_layer(stream_).expires_after(srv_.settings.readHeaderTimeout);
    bhttp::async_read_header(stream_, buf_, *parser_, completion([this](beast::error_code ec, size_t) { onHeader(ec); }));
  }

  void onHeader(beast::error_code ec) {
    beast::get_lowest_layer(stream_).expires_never();
    if (ec) {
      static const auto& httpErrors = bhttp::make_error_code(bhttp::error::bad_target).category();
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        replyError("431 Request Header Fields Too Large");
      } else if (ec.category() == httpErrors && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        replyError("400 Bad Request");
      } else {
        if (!quietReadError(ec) && ec != bhttp::error::partial_message) {
          base::LogRaw("http: Fehler beim Lesen der Anfrage von " + remote_ + ": " + ioErrorText(ec));
        }
        closeNow();
      }
      return;
    }
    const int version = parser_->version();
    if (version != 10 && version != 11) {
      replyError("505 HTTP Version Not Supported: unsupported protocol version");
      return;
    }
    if (version == 11 && parser_->hostFields() == 0) {
      replyError("400 Bad Request: missing required Host header");
      return;
    }
    // Two Host fields, or one that names no host, leave open which site
    // the request is for; HTTP/1.1 asks for a refusal either way.
    if (parser_->hostFields() > 1) {
      replyError("400 Bad Request: too many Host headers");
      return;
    }
    if (!validHostField(parser_->host())) {
      replyError("400 Bad Request: malformed Host header");
      return;
    }
    // A transfer coding other than chunked would leave the body's end
    // unknown, and its bytes would pass for the next request.
    if (parser_->hasTransferEncoding() && !parser_->chunked()) {
      replyError("501 Not Implemented: unsupported transfer encoding");
      return;
    }
    if (!splitTarget()) {
      replyError("400 Bad Request");
      return;
    }
    first_ = false;
    seen_.fetch_add(1, std::memory_order_relaxed);
    req_->remoteAddr = remote_;
    if (srv_.settings.dispatch) plan_ = srv_.settings.dispatch(*req_);
    parser_->eager(true);
    // A chunk that would carry the body past what the route takes fails at
    // its size line, before any of its bytes are waited for (a declared
    // length is checked below). Set only now: the parser would refuse a
    // declared length over it by itself, in its own words.
    if (plan_.maxBody != SIZE_MAX) parser_->body_limit(plan_.maxBody);
    const auto declared = parser_->content_length();
    const bool hasBody = parser_->chunked() || (declared && *declared > 0);
    const bool waits = hasBody && parser_->expectContinue() && version == 11 && buf_.size() == 0;
    if (waits) {
      if (declared && *declared > plan_.maxBody) {
        // No go ahead: the handler refuses the body in its route's words
        // without a byte of it read, and the connection ends after that.
        bodySkipped_ = true;
        dispatchHandler();
        return;
      }
      if (!plan_.continueAtHead) {
        // The guard answers first; a handler that takes the body asks for
        // it as it reads.
        plan_.bufferBody = 0;
        plan_.nonBlocking = false;
      } else if (plan_.bufferBody == 0) {
        sendContinue([this] { dispatchHandler(); });
        return;
      }
    }
    if (!hasBody || plan_.bufferBody == 0) {
      dispatchHandler();
      return;
    }
    if (declared && *declared > plan_.bufferBody) {
      // Refused by the handler's first read; the connection ends after it.
      bodySkipped_ = true;
      dispatchHandler();
      return;
    }
    parser_->bodyToString(&body_, plan_.bufferBody + 1);
    bodyDeadline_ = plan_.bodyTime.count() > 0 ? std::chrono::steady_clock::now() + plan_.bodyTime
                                               : std::chrono::steady_clock::time_point{};
    if (waits) {
      sendContinue([this] { pumpBody(); });
      return;
    }
    pumpBody();
  }

  // The go ahead for a client that waits before sending its body.
  void sendContinue(std::function<void()> next) {
    continueSent_ = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(kContinue),
                     completion([this, next = std::move(next)](beast::error_code e, size_t) {
                       if (e) {
                         closeNow();
                         return;
                       }
                       next();
                     }));
  }

  // The body of a buffered request, read here on the I/O thread: no worker
  // waits for a client that sends slowly.
  void pumpBody() {
    while (buf_.size() > 0 && !parser_->is_done() && body_.size() <= plan_.bufferBody) {
      beast::error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec == bhttp::error::body_limit) {
        // As for a declared length over the limit: the handler answers.
        bodySkipped_ = true;
        dispatchHandler();
        return;
      }
      if (ec) {
        replyError("400 Bad Request");
        return;
      }
      if (used == 0) break;
    }
    if (parser_->is_done() || body_.size() > plan_.bufferBody) {
      bodyBuffered_ = true;
      dispatchHandler();
      return;
    }
    auto& tcpStream = beast::get_lowest_layer(stream_);
    if (bodyDeadline_ != std::chrono::steady_clock::time_point{}) {
      tcpStream.expires_at(bodyDeadline_);
    } else {
      tcpStream.expires_after(srv_.settings.bodyIdleTimeout);
    }
    size_t room = std::min(kReadChunk, buf_.max_size() - buf_.size());
    if (room == 0) {
      replyError("400 Bad Request");
      return;
    }
    stream_.async_read_some(buf_.prepare(room), completion([this](beast::error_code ec, size_t n) {
                              buf_.commit(n);
                              beast::get_lowest_layer(stream_).expires_never();
                              if (ec) {
                                // Too slow or gone: nobody is there to read a reply.
                                closeNow();
                                return;
                              }
                              pumpBody();
                            }));
  }

  void dispatchHandler() {
    if (plan_.nonBlocking) {
      runHere();
      return;
    }
    auto self = shared_from_this();
    switch (srv_.admit(client_, self)) {
      case Admission::Run:
        holdsWorker_ = true;
        srv_.pool.submit([self] { self->serveOnWorker(); });
        return;
      case Admission::Queued:
        return;  // Shared::leave starts it
      case Admission::Refused:
        replyError("503 Service Unavailable: too many requests in progress from this address");
        return;
    }
  }

  // A handler that does not block, on the I/O thread; its reply was
  // collected and goes out without blocking.
  void runHere() {
    const bool aborted = exchange(true);
    if (aborted || ioFailed_) {
      closeNow();
      return;
    }
    if (out_.empty()) {
      afterReply();
      return;
    }
    net::async_write(stream_, net::buffer(out_), completion([this](beast::error_code ec, size_t) {
                       // A large collected reply (a front-end file) is not kept
                       // for the connection's idle time.
                       if (out_.capacity() > kSinkBuffer) {
                         std::string().swap(out_);
                       } else {
                         out_.clear();
                       }
                       if (ec) {
                         closeNow();
                         return;
                       }
                       afterReply();
                     }));
  }

  void afterReply() {
    if (closeAfter_) {
      closeGracefully();
      return;
    }
    parser_.reset();
    req_.reset();
    if (buf_.size() == 0 && buf_.capacity() > kReadChunk) buf_.shrink_to_fit();
    readRequest();
  }

  // The request target into path and query ("http://host/x" taken as "/x").
  bool splitTarget() {
    std::string_view t = req_->target;
    for (std::string_view scheme : {"http://", "https://"}) {
      if (base::ToLower(t.substr(0, scheme.size())) == scheme) {
        t.remove_prefix(scheme.size());
        size_t slash = t.find_first_of("/?");
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
        if (!t.empty() && t[0] == '?') return false;
      }
    }
    if (t.empty() || t[0] != '/') return false;
    size_t q = t.find('?');
    req_->rawPath = std::string(t.substr(0, q));
    req_->rawQuery = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
    auto decoded = base::PercentDecode(req_->rawPath);
    if (!decoded) return false;
    req_->path = std::move(*decoded);
    return true;
  }

  // An error before any handler ran; the connection ends after it.
  void replyError(const std::string& statusAndText) {
    std::string text = statusAndText;
    std::string status = text.substr(0, text.find(':'));
    replyAndClose("HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                  text);
  }

  void replyAndClose(std::string bytes) {
    finalOut_ = std::move(bytes);
    beast::get_lowest_layer(stream_).expires_after(kLinger);
    auto done = completion([this](beast::error_code ec, size_t) {
      if (ec) {
        closeNow();
        return;
      }
      linger();
    });
    if (handshakeDone_) {
      net::async_write(stream_, net::buffer(finalOut_), std::move(done));
    } else {
      net::async_write(beast::get_lowest_layer(stream_), net::buffer(finalOut_), std::move(done));
    }
  }

  // After a last reply: the write side closes (the client sees the end
  // after the reply) and what the client still sends is read away for a
  // moment, so that the kernel does not answer it with a reset that could
  // destroy the reply before the client has read it.
  void linger() {
    auto& tcpStream = beast::get_lowest_layer(stream_);
    beast::error_code ignored;
    tcpStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    tcpStream.expires_after(kLinger);
    drainRaw();
  }

  void drainRaw() {
    auto& tcpStream = beast::get_lowest_layer(stream_);
    buf_.consume(buf_.size());
    tcpStream.async_read_some(buf_.prepare(16 * 1024), completion([this](beast::error_code ec, size_t) {
                                if (ec) {
                                  closeNow();
                                  return;
                                }
                                drainRaw();
                              }));
  }

  // The end of a connection after its last reply.
  void closeGracefully() {
    if (closed_) return;
    // A TLS close_notify first, as far as the client takes it in time.
    beast::get_lowest_layer(stream_).expires_after(kLinger);
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
      self->guarded([&] {
        if (self->closed_) return;
        self->linger();
      });
    });
  }

  // Runs the handler on the request in hand; whether the reply was aborted.
  bool exchange(bool here);

  // Worker side: what the reply left, then the connection goes back to the
  // I/O threads (or ends).
  void finishExchange(bool aborted) {
    auto self = shared_from_this();
    auto onIOThread = [self](void (Conn::*what)()) { net::post(self->stream_.get_executor(), [self, what] { ((*self).*what)(); }); };
    if (aborted || ioFailed_) {
      releaseWorker();
      onIOThread(&Conn::closeNow);
      return;
    }
    if (!out_.empty()) {
      beast::error_code ec = writeNow(net::buffer(out_));
      out_.clear();
      if (ec) {
        releaseWorker();
        onIOThread(&Conn::closeNow);
        return;
      }
    }
    releaseWorker();
    if (closeAfter_) {
      onIOThread(&Conn::closeGracefully);
      return;
    }
    parser_.reset();
    req_.reset();
    if (buf_.size() == 0) buf_.shrink_to_fit();
    // Nothing on this connection is pending and no other thread touches it,
    // so the next read can start from here without a trip to the I/O
    // thread; its completion runs there.
    readRequest();
  }

  // The client's share of workers is given back before the connection
  // returns to the I/O thread, where its next request may take it again.
  void releaseWorker() {
    if (!holdsWorker_) return;
    holdsWorker_ = false;
    srv_.leave(client_);
  }

  // ---- bridge from a worker to the I/O thread ----

  // Runs op on the I/O thread; op starts one asynchronous operation and calls
  // done with its result. The worker waits for it.
  template <class Op>
  beast::error_code runIO(Op op) {
    {
      std::lock_guard<std::mutex> lock(opMu_);
      opDone_ = false;
    }
    net::post(stream_.get_executor(), [this, op = std::move(op)]() mutable {
      op([this](beast::error_code ec) {
        std::lock_guard<std::mutex> lock(opMu_);
        opEc_ = ec;
        opDone_ = true;
        opCv_.notify_one();
      });
    });
    std::unique_lock<std::mutex> lock(opMu_);
    opCv_.wait(lock, [&] { return opDone_; });
    return opEc_;
  }

  // Writes from the worker itself: the socket is the worker's while the
  // handler runs, and a blocking write is the backpressure a download needs.
  // Writes have no time limit; Stop and dead peers (TCP keep-alive) end them.
  beast::error_code writeNow(net::const_buffer b) {
    if (ioFailed_) return net::error::broken_pipe;
    beast::error_code ec;
    net::write(stream_, b, ec);
    if (ec) ioFailed_ = true;
    return ec;
  }

  beast::error_code readMore() {
    return runIO([this](auto done) {
      if (closed_) {
        done(net::error::bad_descriptor);
        return;
      }
      auto& tcpStream = beast::get_lowest_layer(stream_);
      tcpStream.expires_after(srv_.settings.bodyIdleTimeout);
      size_t room = std::min(kReadChunk, buf_.max_size() - buf_.size());
      stream_.async_read_some(buf_.prepare(room), [this, done](beast::error_code e, size_t n) {
        buf_.commit(n);
        beast::get_lowest_layer(stream_).expires_never();
        done(e);
      });
    });
  }

  // Body bytes for the handler; 0 at the end.
  base::Result<size_t> readBody(char* out, size_t n, bool here) {
    if (bodySkipped_) return base::Error(kBodyTooLarge);
    if (bodyBuffered_) {
      size_t k = std::min(n, body_.size() - bodyRead_);
      std::memcpy(out, body_.data() + bodyRead_, k);
      bodyRead_ += k;
      return k;
    }
    if (!parser_ || parser_->is_done() || n == 0) return size_t{0};
    // A body that was not read ahead could only be waited for here, which
    // the I/O thread must not do.
    if (here) return base::Error("http: Anfragekörper nicht gelesen");
    if (ioFailed_ || bodyFailed_) return base::Error("http: Anfragekörper nicht lesbar");
    if (expectContinue_ && !continueSent_ && !responseStarted_) {
      continueSent_ = true;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (writeNow(net::buffer(kContinue))) return base::Error("http: Verbindung unterbrochen");
    }
    parser_->bodyInto(out, n);
    while (true) {
      if (buf_.size() > 0) {
        beast::error_code ec;
        size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        if (ec) {
          bodyFailed_ = true;
          closeAfter_ = true;
          parser_->bodyInto(nullptr, 0);
          if (ec == bhttp::error::body_limit) return base::Error(kBodyTooLarge);
          return base::Error("http: ungültiger Anfragekörper: " + ec.message());
        }
        size_t got = n - parser_->roomLeft();
        if (got > 0 || parser_->is_done()) {
          parser_->bodyInto(nullptr, 0);
          return got;
        }
        if (used > 0 && buf_.size() > 0) continue;
      }
      if (beast::error_code ec = readMore()) {
        ioFailed_ = true;
        parser_->bodyInto(nullptr, 0);
        if (ec == beast::error::timeout) return base::Error("http: Zeitüberschreitung beim Lesen des Anfragekörpers");
        return base::Error("http: Anfragekörper: " + ioErrorText(ec));
      }
    }
  }

  // Reads away a streamed body the handler left, as far as it is already
  // here: waiting for more would let a client that is refused (no session,
  // too large) hold its worker by sending slowly. Whether it ended.
  bool drainBuffered() {
    char scratch[16 * 1024];
    while (parser_ && !parser_->is_done() && buf_.size() > 0) {
      parser_->bodyInto(scratch, sizeof scratch);
      beast::error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      parser_->bodyInto(nullptr, 0);
      if (ec == bhttp::error::need_more) break;
      if ((ec && ec != bhttp::error::need_buffer) || used == 0) return false;
    }
    return parser_ && parser_->is_done();
  }

  Shared& srv_;
  Stream stream_;
  net::steady_timer idleTimer_;
  std::atomic<std::chrono::steady_clock::rep> idleSince_{0};  // when the idle wait began; 0 while not waiting
  std::atomic<bool> idleArmed_{false};                        // the idle timer is set or about to be
  beast::flat_buffer buf_;
  std::atomic<uint64_t>& seen_;   // the requests counter of this connection's I/O thread
  std::unique_ptr<Request> req_;  // the request in hand, filled by the parser
  std::optional<RequestParser> parser_;
  std::string remote_;
  const std::string client_;  // ClientGroup of the peer
  bool holdsWorker_ = false;  // counted in the client's requests on workers
  bool first_ = true;
  bool closed_ = false;
  bool faulted_ = false;
  bool handshakeDone_ = false;
  std::string finalOut_;
  std::string out_;  // response bytes not yet written

  // How the request in hand is served, and its body when it was read ahead.
  Dispatch plan_;
  std::string body_;
  size_t bodyRead_ = 0;
  bool bodyBuffered_ = false;
  bool bodySkipped_ = false;  // longer than the route takes (declared, or a chunk's size)
  std::chrono::steady_clock::time_point bodyDeadline_;

  // State of the exchange (on the I/O thread or the worker that has it).
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool responseStarted_ = false;
  bool closeAfter_ = false;
  bool ioFailed_ = false;
  bool bodyFailed_ = false;

  std::mutex opMu_;
  std::condition_variable opCv_;
  bool opDone_ = false;
  beast::error_code opEc_;
};

void Shared::leave(const std::string& key) {
  std::shared_ptr<Conn> next;
  std::deque<std::shared_ptr<Conn>> dropped;
  {
    std::lock_guard<std::mutex> lock(clientMu);
    auto it = clients.find(key);
    if (it == clients.end()) return;
    ClientShare& share = it->second;
    if (stopping) dropped.swap(share.waiting);
    if (!share.waiting.empty()) {
      next = std::move(share.waiting.front());
      share.waiting.pop_front();
    } else if (--share.running == 0) {
      clients.erase(it);
    }
  }
  // Outside the lock: a dropped connection's destructor takes connMu.
  dropped.clear();
  if (next) pool.submit([next] { next->serveOnWorker(); });
}

class BodyBridge : public BodySource {
 public:
  BodyBridge(Conn& c, bool here) : c_(c), here_(here) {}
  base::Result<size_t> read(char* buf, size_t n) override { return c_.readBody(buf, n, here_); }

 private:
  Conn& c_;
  bool here_;
};

// Frames the response on the wire: status line and headers, a length or
// chunks, and the connection's fate. On a worker the bytes go out as they
// come (blocking it); on the I/O thread they are only collected.
class SinkBridge : public ResponseSink {
 public:
  SinkBridge(Conn& c, bool http10, bool head, bool keepAlive, bool collect)
      : c_(c), http10_(http10), head_(head), keepAlive_(keepAlive), collect_(collect) {}

  base::Error start(int status, const Headers& headers, int64_t contentLength) override {
    c_.responseStarted_ = true;
    if (!c_.parser_->is_done()) {
      // A body the client is still sending (or waiting to send) stands
      // between this reply and the next request: what is already here is
      // read away, anything more ends the connection.
      if (c_.bodyBuffered_ || c_.bodySkipped_ || (c_.expectContinue_ && !c_.continueSent_) || !c_.drainBuffered()) {
        c_.closeAfter_ = true;
      }
    }
    if (!keepAlive_ || c_.srv_.stopping) c_.closeAfter_ = true;
    for (const auto& v : headers.values("Connection")) {
      if (base::EqualFold(base::Trim(v, " \t"), "close")) c_.closeAfter_ = true;
    }

    std::string& out = c_.out_;
    out.reserve(512);
    out += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    std::string text = StatusText(status);
    out += text.empty() ? "status code " + std::to_string(status) : text;
    out += "\r\n";
    bool hasDate = false;
    for (const auto& [name, value] : headers.all()) {
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char ch) { return isTokenChar(static_cast<unsigned char>(ch)); })) {
        continue;
      }
      if (base::EqualFold(name, "Connection") || base::EqualFold(name, "Content-Length") ||
          base::EqualFold(name, "Transfer-Encoding")) {
        continue;
      }
      if (base::EqualFold(name, "Date")) hasDate = true;
      out += name;
      out += ": ";
      appendHeaderValue(out, value);
      out += "\r\n";
    }
    if (!hasDate) {
      out += "Date: ";
      out += cachedDate();
      out += "\r\n";
    }
    const bool bodyAllowed = BodyAllowedForStatus(status);
    discard_ = head_ || !bodyAllowed;
    if (head_) {
      if (contentLength >= 0 && bodyAllowed) out += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    } else if (!bodyAllowed) {
      // no body, no framing
    } else if (contentLength >= 0) {
      out += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    } else if (!http10_) {
      out += "Transfer-Encoding: chunked\r\n";
      chunked_ = true;
    } else {
      c_.closeAfter_ = true;  // the end of the connection ends the body
    }
    if (c_.closeAfter_) {
      out += "Connection: close\r\n";
    } else if (http10_) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return {};
  }

  base::Error body(std::string_view data) override {
    if (discard_ || data.empty()) return {};
    if (c_.ioFailed_) return base::Error("http: Verbindung unterbrochen");
    std::string& out = c_.out_;
    char frame[24] = "";
    size_t frameLen = 0;
    if (chunked_) frameLen = static_cast<size_t>(std::snprintf(frame, sizeof frame, "%zx\r\n", data.size()));
    if (collect_ || out.size() + frameLen + data.size() + 2 <= kSinkBuffer) {
      out.append(frame, frameLen);
      out.append(data);
      if (chunked_) out += "\r\n";
      return {};
    }
    // One buffer per write: the TLS layer makes a record of each buffer.
    beast::error_code ec;
    if (!chunked_ && out.empty()) {
      ec = c_.writeNow(net::buffer(data.data(), data.size()));
    } else {
      out.append(frame, frameLen);
      out.append(data);
      if (chunked_) out += "\r\n";
      ec = c_.writeNow(net::buffer(out));
      out.clear();
    }
    if (ec) return base::Error("http: Verbindung unterbrochen");
    return {};
  }

  base::Error flush() override {
    std::string& out = c_.out_;
    if (collect_ || out.empty()) return {};
    beast::error_code ec = c_.writeNow(net::buffer(out));
    out.clear();
    if (ec) return base::Error("http: Verbindung unterbrochen");
    return {};
  }

  base::Error finish() override {
    if (chunked_ && !discard_) c_.out_ += "0\r\n\r\n";
    return {};
  }

  void abort() override {
    aborted_ = true;
    c_.closeAfter_ = true;
    c_.out_.clear();
  }

  bool aborted() const { return aborted_; }

 private:
  Conn& c_;
  bool http10_, head_, keepAlive_, collect_;
  bool chunked_ = false;
  bool discard_ = false;
  bool aborted_ = false;
};

bool Conn::exchange(bool here) {
  Request& req = *req_;
  const bool http10 = parser_->version() == 10;
  expectContinue_ = !http10 && parser_->expectContinue();
  responseStarted_ = closeAfter_ = ioFailed_ = bodyFailed_ = false;
  out_.clear();

  BodyBridge body(*this, here);
  req.setBodySource(&body);
  const bool head = req.method == "HEAD";
  SinkBridge sink(*this, http10, head, parser_->keep_alive(), here);
  Response resp(&sink, head);
  std::optional<std::string> failure;
  try {
    srv_.handler(req, resp);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unbekannte Ausnahme";
  }
  if (failure) {
    base::LogRaw("http: panic serving " + remote_ + ": " + *failure);
    if (resp.reset()) {
      resp.header().set("Content-Type", "text/plain; charset=utf-8");
      resp.writeHeader(500);
      (void)resp.write("500 Internal Server Error\n");
    } else {
      resp.abort();
    }
  }
  (void)resp.finish();
  if (!parser_->is_done()) closeAfter_ = true;
  req.setBodySource(nullptr);
  continueSent_ = false;
  return sink.aborted();
}

// The connections' completions catch what they throw; this is for what
// Asio or Beast throw around them (an allocation that fails): the thread logs
// it and serves on, and the connection whose operation it was has ended with
// the unwinding of its handler.
void runIOThread(net::io_context& ioc) {
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      base::LogRaw(std::string("http: interner Fehler im I/O-Thread: ") + e.what());
    } catch (...) {
      base::LogRaw("http: interner Fehler im I/O-Thread");
    }
  }
}

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kHTTP11, sizeof kHTTP11, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

void setIntOption(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

// ---- the server -----------------------------------------------------------------

struct TLSServer::Impl {
  std::string certPEM, keyPEM;
  Shared shared;
  net::io_context::executor_type acceptStrand;  // the acceptor's io_context: one thread, so serialised
  std::optional<tcp::acceptor> acceptor;
  net::steady_timer retryTimer;
  std::chrono::milliseconds acceptDelay{0};
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  int port = 0;

  std::mutex stateMu;
  std::condition_variable stateCv;
  bool stopRequested = false;
  bool listenerFailed = false;
  base::Error listenErr;
  std::once_flag stopOnce;

  Impl(ServerSettings s, std::string cert, std::string key, Handler h)
      : certPEM(std::move(cert)),
        keyPEM(std::move(key)),
        shared(std::move(s), std::move(h)),
        acceptStrand(shared.iocs.front()->get_executor()),
        retryTimer(acceptStrand) {}

  base::Error setupTLS() {
    auto& ctx = shared.ctx;
    SSL_CTX* native = ctx.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return base::Error("tls: Mindestversion nicht setzbar");
    // TLS 1.2 only with forward secrecy and authenticated encryption, the
    // server's choice first: the CBC suites of the library's default list
    // carry the padding-oracle family (Lucky13) and a client could pick one.
    // The RSA forms serve an RSA certificate an administrator put in place
    // of the panel's own ECDSA one; the library offers only the suites the
    // loaded key can sign. TLS 1.3 keeps the library's suites.
    if (SSL_CTX_set_cipher_list(native, kTLS12Suites) != 1) return base::Error("tls: Verschlüsselungsverfahren nicht setzbar");
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);  // idle connections hold no record buffers
    // Go's servers never renegotiate either; a renegotiation in the middle
    // of a blocking write would also wait for the client without a limit.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_alpn_select_cb(native, alpnSelect, nullptr);
    ctx.set_password_callback([](size_t, ssl::context::password_purpose) { return std::string(); });
    beast::error_code ec;
    ctx.use_certificate_chain(net::buffer(certPEM), ec);
    if (ec) return base::Error("tls: Zertifikat nicht verwendbar: " + ec.message());
    ctx.use_private_key(net::buffer(keyPEM), ssl::context::pem, ec);
    if (ec) return base::Error("tls: privater Schlüssel nicht verwendbar: " + ec.message());
    if (SSL_CTX_check_private_key(native) != 1) return base::Error("tls: der private Schlüssel passt nicht zum Zertifikat");
    return {};
  }

  base::Error listen() {
    const std::string& addr = shared.settings.listen;
    const std::string prefix = "listen tcp " + addr + ": ";
    std::string host, port;
    if (!addr.empty() && addr[0] == '[') {
      size_t end = addr.find(']');
      if (end == std::string::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
        return base::Error(prefix + "address " + addr + ": missing port in address");
      }
      host = addr.substr(1, end - 1);
      port = addr.substr(end + 2);
    } else {
      size_t colon = addr.rfind(':');
      if (colon == std::string::npos) return base::Error(prefix + "address " + addr + ": missing port in address");
      host = addr.substr(0, colon);
      port = addr.substr(colon + 1);
      if (host.find(':') != std::string::npos) return base::Error(prefix + "address " + addr + ": too many colons in address");
    }

    sockaddr_storage sa{};
    socklen_t saLen = 0;
    bool dualStack = false;
    {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_PASSIVE;
      addrinfo* found = nullptr;
      int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &found);
      if (rc != 0) return base::Error(prefix + gai_strerror(rc));
      const addrinfo* pick = nullptr;
      for (const addrinfo* a = found; a; a = a->ai_next) {
        if (host.empty() ? a->ai_family == AF_INET6 : a->ai_family == AF_INET) {
          pick = a;
          break;
        }
      }
      if (!pick) pick = found;
      std::memcpy(&sa, pick->ai_addr, pick->ai_addrlen);
      saLen = pick->ai_addrlen;
      ::freeaddrinfo(found);
      if (host.empty() && sa.ss_family == AF_INET6) dualStack = true;
    }

    // The listener and accepted sockets are made here rather than by Asio,
    // which opens them without close-on-exec: every program a handler starts
    // would inherit them.
    int fd = -1;
    auto tryBind = [&](const sockaddr_storage& where, socklen_t len, bool v6any) -> int {
      int s = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s < 0) return -errno;
      setIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
      if (v6any) setIntOption(s, IPPROTO_IPV6, IPV6_V6ONLY, 0);
      if (::bind(s, reinterpret_cast<const sockaddr*>(&where), len) != 0) {
        int err = errno;
        ::close(s);
        return -err;
      }
      return s;
    };
    fd = tryBind(sa, saLen, dualStack);
    if (fd < 0 && dualStack && (fd == -EAFNOSUPPORT || fd == -EADDRNOTAVAIL)) {
      // A host without IPv6: every IPv4 address then.
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_port = reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port;
      v4.sin_addr.s_addr = htonl(INADDR_ANY);
      std::memset(&sa, 0, sizeof sa);
      std::memcpy(&sa, &v4, sizeof v4);
      saLen = sizeof v4;
      fd = tryBind(sa, saLen, false);
    }
    if (fd < 0) return base::Error(prefix + "bind: " + errnoText(-fd));
    if (::listen(fd, SOMAXCONN) != 0) {
      int err = errno;
      ::close(fd);
      return base::Error(prefix + "listen: " + errnoText(err));
    }
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
    port = std::to_string(bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port));
    this->port = std::stoi(port);

    acceptor.emplace(acceptStrand);
    beast::error_code ec;
    acceptor->assign(sa.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
    if (ec) {
      ::close(fd);
      acceptor.reset();
      return base::Error(prefix + ec.message());
    }
    return {};
  }

  void armAccept() {
    acceptor->async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) { onAcceptReady(ec); });
  }

  void listenerFailure(const std::string& text) {
    std::lock_guard<std::mutex> lock(stateMu);
    if (!listenerFailed) {
      listenerFailed = true;
      listenErr = base::Error(text);
    }
    stateCv.notify_all();
  }

  void onAcceptReady(beast::error_code ec) {
    if (shared.stopping) return;
    const std::string where = "accept tcp " + shared.settings.listen + ": ";
    if (ec) {
      if (ec != net::error::operation_aborted) listenerFailure(where + ec.message());
      return;
    }
    while (true) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM || err == ENETDOWN ||
            err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP ||
            err == ENETUNREACH) {
          continue;
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          acceptDelay = acceptDelay.count() == 0 ? std::chrono::milliseconds(5)
                                                 : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
          base::LogRaw("http: Accept error: " + where + "accept4: " + errnoText(err) + "; retrying in " +
                       base::FormatDuration(acceptDelay));
          retryTimer.expires_after(acceptDelay);
          retryTimer.async_wait([this](beast::error_code e) {
            if (!e && !shared.stopping) armAccept();
          });
          return;
        }
        listenerFailure(where + "accept4: " + errnoText(err));
        return;
      }
      acceptDelay = std::chrono::milliseconds(0);
      newConnection(fd, sa);
    }
    armAccept();
  }

  void newConnection(int fd, const sockaddr_storage& sa) {
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // Dead peers of idle connections are noticed after a while, as Go's
    // listener does it.
    setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
    const size_t ioIndex = shared.nextIOC++ % shared.iocs.size();
    tcp::socket socket(shared.iocs[ioIndex]->get_executor());
    beast::error_code ec;
    socket.assign(sa.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    bool v6 = false;
    const std::string host = formatHost(sa, v6);
    std::string remote = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(portOf(sa));
    auto conn = std::make_shared<Conn>(shared, std::move(socket), ioIndex, std::move(remote), ClientGroup(host));
    bool accepted = false;
    {
      std::lock_guard<std::mutex> lock(shared.connMu);
      if (!shared.stopping) {
        shared.conns.emplace(conn.get(), conn);
        accepted = true;
      }
    }
    if (!accepted) return;
    net::post(conn->get_executor(), [conn] { conn->start(); });
  }

  base::Error start() {
    if (base::Error e = setupTLS()) return e;
    if (base::Error e = listen()) return e;
    for (auto& ioc : shared.iocs) work.emplace_back(ioc->get_executor());
    // Every I/O thread runs before the first connection is taken, so no
    // connection can land on an io_context that nothing runs.
    try {
      for (auto& ioc : shared.iocs) ioThreads.emplace_back([ctx = ioc.get()] { runIOThread(*ctx); });
    } catch (const std::system_error& e) {
      return base::Error(std::string("http: I/O-Thread nicht startbar: ") + e.what());
    }
    net::post(acceptStrand, [this] { armAccept(); });
    return {};
  }

  void teardown() {
    shared.stopping = true;
    if (acceptor && !ioThreads.empty()) {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      net::post(acceptStrand, [&] {
        beast::error_code ignored;
        acceptor->close(ignored);
        retryTimer.cancel();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_one();
      });
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return done; });
    }
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::lock_guard<std::mutex> lock(shared.connMu);
      for (auto& [ptr, weak] : shared.conns) {
        if (auto c = weak.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) net::post(c->get_executor(), [c] { c->stopNow(); });
    live.clear();
    {
      std::unique_lock<std::mutex> lock(shared.connMu);
      shared.connCv.wait(lock, [&] { return shared.conns.empty(); });
    }
    work.clear();
    for (auto& ioc : shared.iocs) ioc->stop();
    for (auto& t : ioThreads) t.join();
    ioThreads.clear();
    acceptor.reset();
    shared.pool.shutdown();
  }
};

TLSServer::TLSServer(ServerSettings settings, std::string certPEM, std::string keyPEM, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(certPEM), std::move(keyPEM), std::move(handler))) {}

TLSServer::~TLSServer() { Stop(); }

base::Error TLSServer::Start() { return impl_->start(); }

int TLSServer::Port() const { return impl_->port; }

uint64_t TLSServer::RequestsSeen() const {
  uint64_t n = 0;
  for (size_t i = 0; i < impl_->shared.iocs.size(); ++i) n += impl_->shared.seen[i].n.load(std::memory_order_relaxed);
  return n;
}

base::Error TLSServer::Wait() {
  base::Error err;
  {
    std::unique_lock<std::mutex> lock(impl_->stateMu);
    impl_->stateCv.wait(lock, [&] { return impl_->stopRequested || impl_->listenerFailed; });
    err = impl_->listenErr;
  }
  Stop();
  return err;
}

void TLSServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->stateMu);
    impl_->stopRequested = true;
    impl_->stateCv.notify_all();
  }
  std::call_once(impl_->stopOnce, [this] { impl_->teardown(); });
}

base::Error ListenAndServeTLS(const ServerSettings& settings, const std::string& certPEM, const std::string& keyPEM,
                              Handler handler) {
  TLSServer server(settings, certPEM, keyPEM, std::move(handler));
  if (base::Error e = server.Start()) return e;
  base::Error e = server.Wait();
  if (!e) return base::Error("http: Server beendet");
  return e;
}

}  // namespace web::http
