// The texts of the managed mail files, rendered from one MailConfig: the
// Postfix lookup tables, the Dovecot user list, a mailbox's vacation script,
// the rspamd option files and the Postfix main settings. Pure functions:
// they read no files and run nothing (only the Postfix settings ask the
// machine for its host name when the configuration has none).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hosting/hostagent/mail/mail_config.h"

namespace hostagent {

// Owner of every mail file: the system user and group vmail, made with
// these ids unless a user vmail was there before.
inline constexpr int kVmailID = 5000;
struct VmailIDs {
  int uid = kVmailID;
  int gid = kVmailID;
};
inline constexpr const char* kVmailRoot = "/var/vmail";
// The managed Postfix tables.
inline constexpr const char* kPostfixTableDir = "/etc/postfix/kovra";

// Lines of the Postfix tables and of the Dovecot users file; every line ends
// with a line feed, an empty source gives an empty text.
struct MailMaps {
  std::string domains;    // domain "OK"
  std::string mailboxes;  // address and Maildir below the mail store
  std::string aliases;    // forwards, aliases, catch-alls
  std::string users;      // Dovecot passwd-file
  std::string senders;    // the login that owns each mailbox address
  std::string disabled;   // locked mailboxes, refused while the sender is still connected
};
MailMaps renderMaps(const MailConfig& cfg, const VmailIDs& ids = {});

// The reply of Postfix to a locked mailbox's recipient.
inline constexpr const char* kDisabledReply = "550 5.2.1 Postfach gesperrt";

// A Sieve quoted string (backslashes and double quotes escaped).
std::string sieveQuote(std::string_view text);
// The vacation script of a mailbox; empty while its reply is off.
std::string renderSieve(const MailBox& box);

// rspamd's action thresholds for a spam level ("medium" for any unknown one).
std::string spamActions(std::string_view level);
std::string greylistConf(bool on);
std::string antivirusConf(bool on);
// Where rspamd finds Redis, which greylisting keeps its data in.
std::string redisConf();

// message_size_limit in bytes: MaxSizeMB MiB, 50 MiB when not above 0.
int64_t messageSizeLimit(int64_t maxSizeMB);

// Where rspamd finds the DKIM keys (kDKIMDir/<domain>.<selector>.key).
inline constexpr const char* kDKIMDir = "/var/lib/rspamd/dkim";
// rspamd's DKIM signing options.
std::string rspamdDKIMSigning();

// The protocols where TLS is mandatory (587, 465), "name=value".
std::string postfixMandatoryTLS();

// The main.cf settings, "name=value", in a fixed order.
std::vector<std::string> postfixSettings(const std::string& certFile, const std::string& keyFile,
                                         const MailConfig& cfg);

// The submission services (postconf -M) and their parameters (postconf -P).
const std::vector<std::string>& masterServices();
const std::vector<std::string>& masterParams();

}  // namespace hostagent
