// The next mail server for the mail system tests: an SMTP receiver on a
// loopback port of its own to which the suite's Postfix relays everything
// it does not deliver itself, so that outgoing mail can be read as it
// leaves the server. It takes every message and keeps its bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace systest {

class SmtpSink {
 public:
  struct Message {
    std::string from;                 // the envelope sender, "" for a bounce or auto-reply
    std::vector<std::string> rcpts;   // the envelope recipients
    std::string data;                 // header and body as sent, lines ended by CR LF
  };

  SmtpSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serveAll(); });
  }
  ~SmtpSink() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int port() const { return port_; }  // 0 when it could not listen

  // The first message received whose data holds the text.
  std::optional<Message> find(const std::string& text) const {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& m : got_) {
      if (m.data.find(text) != std::string::npos) return m;
    }
    return std::nullopt;
  }

 private:
  void serveAll() {
    while (!stop_) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  static void say(int c, const std::string& text) { (void)!::send(c, text.data(), text.size(), MSG_NOSIGNAL); }

  // One connection: any number of messages, each one kept once its data
  // ends. A peer silent for kIdle is given up; destroying the sink ends the
  // connection at once.
  void serve(int c) {
    constexpr auto kIdle = std::chrono::seconds(30);
    std::string buf;
    auto line = [&]() -> std::optional<std::string> {
      auto heard = std::chrono::steady_clock::now();
      while (true) {
        if (const size_t end = buf.find("\r\n"); end != std::string::npos) {
          std::string out = buf.substr(0, end);
          buf.erase(0, end + 2);
          return out;
        }
        if (stop_) return std::nullopt;
        struct pollfd p = {c, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) {
          if (std::chrono::steady_clock::now() - heard > kIdle) return std::nullopt;
          continue;
        }
        char chunk[8192];
        const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buf.append(chunk, static_cast<size_t>(n));
        heard = std::chrono::steady_clock::now();
      }
    };
    say(c, "220 sink.test ESMTP\r\n");
    Message m;
    while (auto l = line()) {
      const std::string verb = l->substr(0, 4);
      if (verb == "EHLO") {
        say(c, "250-sink.test\r\n250-8BITMIME\r\n250 SIZE 104857600\r\n");
      } else if (verb == "MAIL") {
        m = Message{};
        const size_t open = l->find('<'), close = l->find('>');
        if (open != std::string::npos && close != std::string::npos) m.from = l->substr(open + 1, close - open - 1);
        say(c, "250 2.1.0 Ok\r\n");
      } else if (verb == "RCPT") {
        const size_t open = l->find('<'), close = l->find('>');
        if (open != std::string::npos && close != std::string::npos) m.rcpts.push_back(l->substr(open + 1, close - open - 1));
        say(c, "250 2.1.5 Ok\r\n");
      } else if (verb == "DATA") {
        say(c, "354 End data with <CR><LF>.<CR><LF>\r\n");
        bool ended = false;
        while (auto d = line()) {
          if (*d == ".") {
            ended = true;
            break;
          }
          m.data += (d->rfind("..", 0) == 0 ? d->substr(1) : *d) + "\r\n";
        }
        if (!ended) return;  // the connection ended inside the data: no message
        {
          std::lock_guard<std::mutex> l2(mu_);
          got_.push_back(m);
        }
        say(c, "250 2.0.0 Ok: queued\r\n");
      } else if (verb == "QUIT") {
        say(c, "221 2.0.0 Bye\r\n");
        return;
      } else {
        say(c, "250 Ok\r\n");  // RSET, NOOP
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Message> got_;
};

}  // namespace systest
