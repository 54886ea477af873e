/*
 * Finds the live sessions of given logins and ends them. A listing parses the output of ps and ss,
 * and matchSessions joins the rows and peer addresses with a map of logins; outside test mode, a
 * session whose login is not in that map never shows up. Ending always goes through terminateAs,
 * which holds the process by a descriptor, checks its user id and sends SIGTERM. endSessionOf
 * drops that descriptor at once, while endLoginSessions keeps its descriptors to wait for the
 * exits. Nothing is remembered between calls, so kickAction lists anew before it accepts a pid.
 */
#include "hosting/hostagent/ftp/sftp_sessions.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "agent/registry.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/ftp/login_rules.h"
#include "hosting/hostagent/patterns.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/sites/site_ids.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// Through the system calls: the C library's own header of Debian 12 lacks
// the C linkage of these two.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// The whole text must be a number: "754" gives 754, while "75x", an empty text and a value too
// large for 64 bits give 0.
int64_t number(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// Standard error stays out, so that a warning is not parsed as a row. A failed program gives an
// empty text, which the parsers turn into an empty result.
std::string output(const std::string& program, const std::vector<std::string>& args) {
  base::ProcessOptions opts;
  opts.mergeStderr = false;
  opts.timeout = std::chrono::seconds(30);
  base::ProcessResult r = base::RunProcess(program, args, opts);
  return r.failure.empty() ? std::move(r.output) : std::string();
}

// The real user id of a running process; nothing when it cannot be read.
std::optional<uid_t> realUID(int64_t pid) {
  auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (status.err) return std::nullopt;
  for (const auto& line : base::Split(status.value, "\n")) {
    if (line.rfind("Uid:", 0) != 0) continue;
    const std::vector<std::string> ids = base::Fields(std::string_view(line).substr(4));
    // The first value after "Uid:" is the real user id, the second the effective one.
    if (ids.size() < 2 || ids[0] != ids[1]) return std::nullopt;  // a process between two users is nobody's session
    return static_cast<uid_t>(number(ids[0]));
  }
  return std::nullopt;
}

struct SessionsRequest {
  std::vector<std::string> Domains;
  std::map<std::string, std::string> Accounts;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("domains", &SessionsRequest::Domains),
                      json::field("accounts", &SessionsRequest::Accounts)};
  }
};

struct KickRequest {
  int64_t PID = 0;
  std::string Domain;
  std::string Account;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("pid", &KickRequest::PID), json::field("domain", &KickRequest::Domain),
                      json::field("account", &KickRequest::Account)};
  }
};

base::Result<base::json::Raw> sessionsAction(const base::json::Raw& params) {
  SessionsRequest req;
  // A failed decode may have filled some fields already, so the request starts afresh; without
  // logins the reply is an empty list.
  if (agent::Decode(params, req)) req = SessionsRequest();
  std::map<std::string, std::string> logins;
  for (const auto& d : req.Domains) {
    if (ValidDomain(d)) logins[SysUser(d)] = d;
  }
  for (const auto& [name, domain] : req.Accounts) {
    if (ValidAccountName(name) && ValidDomain(domain)) logins[name] = domain;
  }
  return agent::Reply(sftpSessions(logins));
}

base::Result<base::json::Raw> kickAction(const base::json::Raw& params) {
  KickRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  // Pid 1 is init, and zero or a negative number names no single process.
  if (!ValidDomain(req.Domain) || req.PID <= 1) return base::Error("ungültige Sitzung");
  if (paths::DryRun()) return agent::Reply(base::json::Object().set("ok", true));
  const std::string site = SysUser(req.Domain);
  std::map<std::string, std::string> logins = {{site, req.Domain}};
  if (ValidAccountName(req.Account)) logins[req.Account] = req.Domain;
  const base::Error gone("Sitzung nicht gefunden – schon beendet?");
  // The pid from the request counts only if a fresh listing shows it as a session of this site's
  // logins; any other process is answered with "gone".
  for (const auto& s : sftpSessions(logins)) {
    if (s.PID != req.PID) continue;
    // Accounts share the site's user id: the process must run as it.
    const std::optional<Ids> user = lookupUser(site);
    if (!user) return gone;
    auto ended = endSessionOf(s.PID, user->uid);
    if (ended.err) return ended.err;
    if (!ended.value) return gone;
    return agent::Reply(base::json::Object().set("ok", true));
  }
  return gone;
}

}  // namespace

base::Result<int> terminateAs(int64_t pid, uid_t uid) {
  const int fd = pidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) {
    if (errno == ESRCH) return -1;
    return base::Error(std::strerror(errno));
  }
  // While the held process is alive, the /proc entry of its pid is its own.
  const std::optional<uid_t> owner = realUID(pid);
  // Signal 0 delivers nothing but fails once the held process is gone. Success after the read of
  // /proc proves that the pid was not given to another process before that read, so owner is the
  // right one.
  if (!owner || *owner != uid || pidfdSignal(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  if (pidfdSignal(fd, SIGTERM) != 0) {
    // Kept because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == ESRCH) return -1;
    return base::Error(std::strerror(err));
  }
  return fd;
}

std::vector<psRow> parsePS(std::string_view text) {
  std::vector<psRow> rows;
  for (const auto& line : base::Split(text, "\n")) {
    std::vector<std::string> f = base::Fields(line);
    if (f.size() < 4) continue;
    psRow row;
    row.pid = number(f[0]);
    row.ppid = number(f[1]);
    row.secs = number(f[2]);
    // Fields split at blanks, so the title is put together again with single ones: "812 640 754
    // sshd: f_shop@notty" gives pid 812, ppid 640, secs 754 and args "sshd: f_shop@notty".
    row.args = base::Join(std::vector<std::string>(f.begin() + 3, f.end()), " ");
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<psRow> psList() { return parsePS(output("ps", {"-eo", "pid=,ppid=,etimes=,args="})); }

std::map<int64_t, std::string> parsePeers(std::string_view text) {
  std::map<int64_t, std::string> peers;
  const RE2& pidRE = patterns().peerPID;
  for (const auto& line : base::Split(text, "\n")) {
    const std::vector<std::string> f = base::Fields(line);
    // With a state filter ss leaves out the state column: the fields are two queue sizes, local
    // address, peer address and processes, so f[3] is the peer.
    if (f.size() <= 4 || line.find("sshd") == std::string::npos) continue;
    std::string addr = f[3];
    // An IPv6 address has colons of its own, so only the last one parts off the port; the brackets
    // around it go next.
    const size_t colon = addr.rfind(':');
    if (colon != std::string::npos && colon > 0) addr.resize(colon);
    addr = std::string(base::Trim(addr, "[]"));
    // A connection can be held by several processes, and the loop gives each pid found in the line
    // the same address.
    re2::StringPiece rest(line);
    std::string pid;
    while (RE2::FindAndConsume(&rest, pidRE, &pid)) peers[number(pid)] = addr;
  }
  return peers;
}

std::map<int64_t, std::string> sshPeers() { return parsePeers(output("ss", {"-Htnp", "state", "established"})); }

std::vector<SFTPSession> matchSessions(const std::vector<psRow>& rows, const std::map<int64_t, std::string>& peers,
                                       const std::map<std::string, std::string>& logins) {
  std::map<int64_t, int64_t> parent;
  for (const auto& r : rows) parent[r.pid] = r.ppid;
  const Patterns& p = patterns();
  std::vector<SFTPSession> out;
  for (const auto& r : rows) {
    std::string ip, login;
    if (RE2::PartialMatch(r.args, p.vsftpdTitle, &ip, &login)) {
      // The vsftpd title carries the client's address itself, so peers is not needed here. The row
      // is finished even when its login is not asked for.
      if (auto it = logins.find(login); it != logins.end()) out.push_back({r.pid, "FTPS", login, it->second, ip, r.secs});
      continue;
    }
    if (!RE2::PartialMatch(r.args, p.sshdTitle, &login)) continue;
    auto it = logins.find(login);
    if (it == logins.end()) continue;
    std::string peer;
    // ss may show the connection only under the parent of the session process, so the parent's
    // address is used when the process has none. Without either, the address stays empty.
    if (auto own = peers.find(r.pid); own != peers.end()) {
      peer = own->second;
    } else if (auto up = peers.find(parent[r.pid]); up != peers.end()) {
      peer = up->second;
    }
    out.push_back({r.pid, "SFTP", login, it->second, peer, r.secs});
  }
  return out;
}

std::vector<SFTPSession> sftpSessions(const std::map<std::string, std::string>& logins) {
  // Test mode starts no programs and shows one made-up session for the first login of the map.
  if (paths::DryRun()) {
    if (logins.empty()) return {};
    const auto& [login, domain] = *logins.begin();
    return {{4242, "SFTP", login, domain, "203.0.113.24", 754}};
  }
  return matchSessions(psList(), sshPeers(), logins);
}

base::Result<bool> endSessionOf(int64_t pid, uid_t uid) {
  auto held = terminateAs(pid, uid);
  if (held.err) return held.err;
  if (held.value < 0) return false;
  ::close(held.value);
  return true;
}

void endLoginSessions(const std::string& login, uid_t uid) {
  std::vector<struct pollfd> ended;
  // The site is left empty because only the pids are used here.
  for (const auto& s : sftpSessions({{login, ""}})) {
    auto held = terminateAs(s.PID, uid);
    // A process that is gone, runs as another user or cannot be signalled is skipped, so the
    // remaining sessions are still ended.
    if (!held.err && held.value >= 0) ended.push_back({held.value, POLLIN, 0});
  }
  // A descriptor of a process becomes readable when the process has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ended.empty() && std::chrono::steady_clock::now() < deadline) {
    // Waits at most 100 ms a round, so that the deadline is looked at again even when no process
    // ends. A wait interrupted by a signal is simply repeated.
    if (::poll(ended.data(), ended.size(), 100) < 0 && errno != EINTR) break;
    for (auto it = ended.begin(); it != ended.end();) {
      if (it->revents != 0) {
        ::close(it->fd);
        it = ended.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Reached with descriptors left when the time is up or poll failed: they are closed, and their
  // processes get no further signal.
  for (const auto& p : ended) ::close(p.fd);
}

void registerSessionActions() {
  agent::Register("sftp.sessions", sessionsAction);
  agent::Register("sftp.kick", kickAction);
}

}  // namespace hostagent
