/*
 * Serves one connection on a loopback port the kernel picks: a thread reads up to the blank line
 * that ends the request head, sends the fixed reply and closes.
 */
#include "support/one_shot_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testenv {

OneShotHTTP::OneShotHTTP(std::string reply) : reply_(std::move(reply)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd_, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // The bind asked for port 0; getsockname has put the chosen one into a.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    request_ = req;
    (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(c);
  });
}

// The shutdown wakes a thread still waiting in accept; without it the join would block when no
// client came.
OneShotHTTP::~OneShotHTTP() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

}  // namespace testenv
