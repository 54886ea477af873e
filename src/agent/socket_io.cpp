#include "agent/socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/files.h"

namespace agent {
namespace {

int msLeft(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

base::Error waitFor(int fd, short events, Deadline deadline) {
  while (true) {
    struct pollfd p = {fd, events, 0};
    int timeout = msLeft(deadline);
    if (timeout == 0) return base::Error("Zeitüberschreitung");
    int rc = ::poll(&p, 1, timeout);
    if (rc > 0) return {};
    if (rc == 0) continue;  // re-check the deadline
    if (errno != EINTR) return base::Error(std::strerror(errno));
  }
}

}  // namespace

FdCloser::~FdCloser() {
  if (fd_ >= 0) ::close(fd_);
}

// Both ends try the socket first and wait only when it has nothing for
// them: a request is usually there by the time the agent reads it, and a
// line always fits into an empty socket buffer.
base::Result<std::string> readLine(int fd, Deadline deadline, size_t chunk) {
  std::string line;
  char small[8192];
  std::vector<char> large;
  char* buf = small;
  size_t size = sizeof small;
  while (true) {
    ssize_t n = ::recv(fd, buf, size, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Error(std::strerror(errno));
      if (base::Error e = waitFor(fd, POLLIN, deadline)) return e;
      continue;
    }
    if (n == 0) return base::Error("Verbindung ohne Zeilenende geschlossen");
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    if (nl) {
      line.append(buf, static_cast<size_t>(nl - buf));
      return line;
    }
    line.append(buf, static_cast<size_t>(n));
    if (large.empty() && chunk > sizeof small) {
      // A long line (a large reply): larger reads from here on.
      large.resize(chunk);
      buf = large.data();
      size = large.size();
    }
  }
}

base::Error writeAll(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Error(std::strerror(errno));
      if (base::Error e = waitFor(fd, POLLOUT, deadline)) return e;
      continue;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<int> connectUnix(const std::string& path, std::chrono::milliseconds timeout) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::Error("Pfad zu lang");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Error(std::strerror(errno));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto fail = [fd](int err) -> base::Result<int> {
    ::close(fd);
    return base::Error(std::strerror(err));
  };
  while (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    if (errno == EISCONN) break;  // the interrupted attempt got through
    if (errno == EINPROGRESS) {
      if (base::Error e = waitFor(fd, POLLOUT, deadline)) {
        ::close(fd);
        return e;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return fail(errno);
      if (soerr != 0) return fail(soerr);
      break;
    }
    // A unix socket whose backlog is full refuses at once with EAGAIN and
    // leaves the socket unconnected, so nothing can be waited for on it: the
    // attempt is repeated until the agent accepts or the time-out ends.
    if (errno != EAGAIN) return fail(errno);
    if (std::chrono::steady_clock::now() >= deadline) return fail(ETIMEDOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

}  // namespace agent
