/*
 * Connects to a loopback port and, when asked, runs a TLS handshake over that socket. Afterwards
 * send and readToEnd use TLS or plain socket calls depending on whether ssl_ is set. connected_
 * ends up true only if the steps asked for succeeded, which is what a caller reads through ok().
 */
#include "support/raw_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace testenv {

RawTLS::RawTLS(int port, bool handshake, bool tls12) : RawTLS(port, RawTLSOptions{handshake, tls12, "", ""}) {}

RawTLS::RawTLS(int port, const RawTLSOptions& opts) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!opts.source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, opts.source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  // Set before the handshake, so a server that accepts and then stays silent cannot hold up
  // SSL_connect for good either.
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!opts.handshake || !connected_) return;
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (opts.tls12) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  // This list governs TLS 1.2 and below; without tls12 the two sides may still agree on a TLS 1.3
  // suite outside it.
  if (!opts.ciphers.empty() && SSL_CTX_set_cipher_list(ctx_, opts.ciphers.c_str()) != 1) {
    connected_ = false;
    return;
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  connected_ = SSL_connect(ssl_) == 1;
}

RawTLS::~RawTLS() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  ::close(fd_);
  // OpenSSL's error queue belongs to the thread, so an entry left here could make SSL_get_error
  // misjudge a later connection.
  ERR_clear_error();
}

std::string RawTLS::cipher() const {
  const char* name = ssl_ && connected_ ? SSL_get_cipher_name(ssl_) : nullptr;
  return name ? name : "";
}

bool RawTLS::send(const std::string& s) {
  if (!ssl_) return ::write(fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
}

std::string RawTLS::readToEnd(bool& closed) {
  std::string out;
  char buf[4096];
  closed = false;
  while (true) {
    int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::read(fd_, buf, sizeof buf));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (ssl_) {
      // A receive timeout shows up as SSL_ERROR_WANT_READ and leaves closed false.
      int err = SSL_get_error(ssl_, n);
      closed = err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK) ||
               err == SSL_ERROR_SSL;
    } else {
      closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return out;
  }
}

}  // namespace testenv
