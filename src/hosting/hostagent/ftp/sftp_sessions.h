// The live FTPS and SFTP sessions of the sites' logins, found by the titles
// that vsftpd and sshd give their session processes, and their ending.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace hostagent {

struct SFTPSession {
  int64_t PID = 0;
  std::string Proto;  // "FTPS" or "SFTP"
  std::string User;   // the login: a site's own user or an extra account
  std::string Domain;
  std::string IP;       // may be empty for SFTP
  int64_t Seconds = 0;  // age of the session process

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using S = SFTPSession;
    return std::tuple{json::field("pid", &S::PID),   json::field("proto", &S::Proto),
                      json::field("user", &S::User), json::field("domain", &S::Domain),
                      json::field("ip", &S::IP),     json::field("seconds", &S::Seconds)};
  }
};

struct psRow {
  int64_t pid = 0;
  int64_t ppid = 0;
  int64_t secs = 0;
  std::string args;
};

// Lines of `ps -eo pid=,ppid=,etimes=,args=`.
std::vector<psRow> parsePS(std::string_view text);
std::vector<psRow> psList();

// Lines of `ss -Htnp state established`: process id -> peer address of sshd's connections.
std::map<int64_t, std::string> parsePeers(std::string_view text);
std::map<int64_t, std::string> sshPeers();

// The sessions in rows of the logins (login -> its site).
std::vector<SFTPSession> matchSessions(const std::vector<psRow>& rows, const std::map<int64_t, std::string>& peers,
                                       const std::map<std::string, std::string>& logins);
std::vector<SFTPSession> sftpSessions(const std::map<std::string, std::string>& logins);

// Sends SIGTERM to pid, but only while it runs as uid: the process is held
// by a descriptor first, so a pid that was reused meanwhile is never hit.
// The descriptor (the caller closes it), or -1 when the process is gone or
// belongs to someone else.
base::Result<int> terminateAs(int64_t pid, uid_t uid);
// The same, true when the signal was sent.
base::Result<bool> endSessionOf(int64_t pid, uid_t uid);
// Ends every session of one login that runs as uid and waits up to five
// seconds for them to be gone.
void endLoginSessions(const std::string& login, uid_t uid);

// Registers sftp.sessions and sftp.kick.
void registerSessionActions();

}  // namespace hostagent
