/*
 * Runs a small HTTP server on a thread of its own and lets the test script its answers. The
 * constructor opens the listening socket and starts serve(), which takes one connection at a time
 * and hands it to handle(); that reads a request, records it, looks up the answer by path and
 * sends it. The test's calls and the server thread share answers_ and received_, both guarded by
 * mu_. The destructor shuts the listener down, which ends the thread.
 */
#include "support/fake_vendor.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/text.h"

namespace testenv {
namespace {

// The value of a header in the head of a request, "" when absent.
std::string headerOf(const std::string& head, const std::string& name) {
  for (const auto& line : base::Split(head, "\r\n")) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && base::EqualFold(line.substr(0, colon), name)) {
      return std::string(base::TrimSpace(line.substr(colon + 1)));
    }
  }
  return "";
}

}  // namespace

FakeVendor::FakeVendor() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed sin_port asks the kernel for a free port, and getsockname reads back the one it
  // chose, so it comes last. Connections made before the thread accepts wait in the listen queue.
  if (::bind(listener_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake vendor: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeVendor::~FakeVendor() {
  ::shutdown(listener_, SHUT_RDWR);
  // Closing before the join could let another socket take the descriptor's number while serve()
  // still accepts on it.
  thread_.join();
  ::close(listener_);
}

void FakeVendor::answer(const std::string& path, int status, std::string body, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[path] = {status, std::move(body), delay, ""};
}

void FakeVendor::redirect(const std::string& path, int status, const std::string& location) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[path] = {status, "weiter", std::chrono::milliseconds(0), location};
}

void FakeVendor::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  answers_.clear();
  received_.clear();
}

std::vector<FakeVendor::Received> FakeVendor::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<std::string> FakeVendor::requests() const {
  std::vector<std::string> targets;
  for (const auto& r : received()) targets.push_back(r.target);
  return targets;
}

size_t FakeVendor::count(const std::string& pathPrefix) const {
  size_t n = 0;
  // Counts targets that start with the prefix: "/a" matches "/a?x=1" and "/abc" alike, and an
  // empty prefix counts all.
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
  std::string data;
  char buf[65536];
  auto readMore = [&]() {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > 65536 || !readMore()) return;
  }
  const std::string head = data.substr(0, headEnd);
  size_t length = 0;
  if (const std::string cl = headerOf(head, "Content-Length"); !cl.empty()) length = std::stoul(cl);
  while (data.size() < headEnd + 4 + length) {
    if (!readMore()) return;
  }
  // "GET /target HTTP/1.1"
  size_t sp1 = head.find(' ');
  // For "GET /list?x=1 HTTP/1.1" sp1 is 3 and sp2 is 13, so the target is "/list?x=1" and the
  // path, cut at the '?', is "/list".
  size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  Received got{head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1), headerOf(head, "Content-Type"),
               data.substr(headEnd + 4, length)};
  const std::string path = got.target.substr(0, got.target.find('?'));
  Answer reply{404, "nicht gefunden", std::chrono::milliseconds(0), ""};
  {
    // Recorded before anything is sent, so a client that has its reply finds the request in
    // received(). The answer is copied and the lock dropped before the delay, or the test's own
    // calls would block meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(std::move(got));
    if (auto it = answers_.find(path); it != answers_.end()) reply = it->second;
  }
  if (reply.delay.count() > 0) {
    // Ends early when the client closes the connection.
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(reply.delay.count())) > 0) return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                    std::to_string(reply.body.size()) + "\r\n" +
                    (reply.location.empty() ? "" : "Location: " + reply.location + "\r\n") +
                    "Connection: close\r\n\r\n" + reply.body;
  for (size_t done = 0; done < out.size();) {
    // send may take only part of the bytes; MSG_NOSIGNAL turns a closed connection into an error
    // return instead of a SIGPIPE.
    ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace testenv
