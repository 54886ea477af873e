// Minimal SMTP and IMAP clients on loopback for the mail system tests: one
// message in over SMTP, the subjects of an inbox out over IMAP with the
// mailbox's password.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace systest {

// One line-oriented connection to 127.0.0.1:port.
class LineConn {
 public:
  explicit LineConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct timeval tv = {15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LineConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineConn(const LineConn&) = delete;
  LineConn& operator=(const LineConn&) = delete;
  bool ok() const { return fd_ >= 0; }

  void send(const std::string& text) {
    if (fd_ >= 0) (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // One line without its CR LF; nullopt when the peer closed or went quiet.
  std::optional<std::string> line() {
    while (true) {
      const size_t end = buf_.find("\r\n");
      if (end != std::string::npos) {
        std::string out = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return out;
      }
      char chunk[4096];
      const ssize_t n = fd_ < 0 ? -1 : ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// An SMTP reply: its code and its last line.
struct SmtpReply {
  int code = 0;
  std::string text;
};

inline SmtpReply smtpReply(LineConn& c) {
  SmtpReply r;
  while (auto l = c.line()) {
    r.text = *l;
    if (l->size() < 4 || (*l)[3] != '-') {
      r.code = std::atoi(l->substr(0, 3).c_str());
      break;
    }
  }
  return r;
}

// Sends one message from loopback to port 25 of the suite's Postfix. "" when
// it was queued, else the first reply that refused it.
inline std::string SmtpSend(const std::string& from, const std::string& to, const std::string& subject) {
  LineConn c(25);
  if (!c.ok()) return "keine Verbindung zu Port 25";
  std::vector<std::pair<std::string, int>> steps = {
      {"", 220},
      {"EHLO client.test\r\n", 250},
      {"MAIL FROM:<" + from + ">\r\n", 250},
      {"RCPT TO:<" + to + ">\r\n", 250},
      {"DATA\r\n", 354},
      {"From: <" + from + ">\r\nTo: <" + to + ">\r\nSubject: " + subject + "\r\n\r\nNachricht " + subject + "\r\n.\r\n",
       250},
  };
  for (const auto& [command, want] : steps) {
    if (!command.empty()) c.send(command);
    const SmtpReply r = smtpReply(c);
    if (r.code != want) return r.code ? r.text : "keine Antwort auf " + command;
  }
  c.send("QUIT\r\n");
  return "";
}

// One tagged IMAP command; the untagged lines go to out. True when the
// tagged reply is OK.
inline bool imapCommand(LineConn& c, const std::string& tag, const std::string& command, std::string* out) {
  c.send(tag + " " + command + "\r\n");
  while (auto l = c.line()) {
    if (l->rfind(tag + " ", 0) == 0) return l->rfind(tag + " OK", 0) == 0;
    if (out) *out += *l + "\n";
  }
  return false;
}

// The subject lines of every message in a mailbox's inbox, read over IMAP
// on port 143 with its login; nullopt when the login is refused.
inline std::optional<std::string> ImapSubjects(const std::string& user, const std::string& password) {
  LineConn c(143);
  if (!c.ok() || !c.line()) return std::nullopt;
  auto run = [&](const std::string& tag, const std::string& command, std::string* out) {
    return imapCommand(c, tag, command, out);
  };
  if (!run("a1", "LOGIN \"" + user + "\" \"" + password + "\"", nullptr)) return std::nullopt;
  std::string subjects;
  if (run("a2", "SELECT INBOX", nullptr)) {
    std::string fetched;
    (void)run("a3", "FETCH 1:* (BODY.PEEK[HEADER.FIELDS (SUBJECT)])", &fetched);
    for (size_t at = fetched.find("Subject: "); at != std::string::npos; at = fetched.find("Subject: ", at + 1)) {
      subjects += fetched.substr(at, fetched.find('\n', at) - at) + "\n";
    }
  }
  (void)run("a4", "LOGOUT", nullptr);
  return subjects;
}

// The header lines of every message in a mailbox's inbox; nullopt when the
// login is refused.
inline std::optional<std::string> ImapHeaders(const std::string& user, const std::string& password) {
  LineConn c(143);
  if (!c.ok() || !c.line()) return std::nullopt;
  auto run = [&](const std::string& tag, const std::string& command, std::string* out) {
    return imapCommand(c, tag, command, out);
  };
  if (!run("h1", "LOGIN \"" + user + "\" \"" + password + "\"", nullptr)) return std::nullopt;
  std::string headers;
  if (run("h2", "SELECT INBOX", nullptr)) (void)run("h3", "FETCH 1:* (BODY.PEEK[HEADER])", &headers);
  (void)run("h4", "LOGOUT", nullptr);
  return headers;
}

}  // namespace systest
