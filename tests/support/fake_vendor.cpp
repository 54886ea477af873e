#include "support/fake_vendor.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testenv {

FakeVendor::FakeVendor() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake vendor: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeVendor::~FakeVendor() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void FakeVendor::answer(const std::string& path, int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[path] = {status, std::move(body)};
}

void FakeVendor::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  answers_.clear();
  requests_.clear();
}

std::vector<std::string> FakeVendor::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeVendor::count(const std::string& pathPrefix) const {
  size_t n = 0;
  for (const auto& r : requests()) n += r.rfind(pathPrefix, 0) == 0;
  return n;
}

void FakeVendor::serve() {
  while (true) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;  // the listener was shut down
    handle(fd);
    ::close(fd);
  }
}

void FakeVendor::handle(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // "GET /target HTTP/1.1"
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string path = target.substr(0, target.find('?'));
  std::pair<int, std::string> reply = {404, "nicht gefunden"};
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(target);
    if (auto it = answers_.find(path); it != answers_.end()) reply = it->second;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.first) + " X\r\nContent-Length: " +
                    std::to_string(reply.second.size()) + "\r\nConnection: close\r\n\r\n" + reply.second;
  for (size_t done = 0; done < out.size();) {
    ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace testenv
