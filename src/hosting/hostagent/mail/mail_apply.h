// Brings the installed mail server in line with one MailConfig: the Postfix
// tables, the Dovecot users, the vacation scripts and the rspamd options are
// written whole from the configuration (only files whose content changed),
// the size limit and the baseline below are set and the services reload.
// The agent action mail.apply runs it on every saved change; the
// installation runs it as its last step. It fails only while none of the
// new tables and users is in force; what fails later is reported in its
// reply (mail_apply_reply.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "agent/runner.h"
#include "base/error.h"
#include "hosting/hostagent/mail/mail_apply_reply.h"
#include "hosting/hostagent/mail/mail_config.h"

namespace hostagent {

// The managed files outside the Postfix table folder.
inline constexpr const char* kDovecotUsers = "/etc/dovecot/kovra-users";
inline constexpr const char* kRspamdLocal = "/etc/rspamd/local.d";

// Writes only when the file cannot be read or holds something else;
// *wrote tells which.
base::Error writeIfChanged(const std::string& path, std::string_view content, mode_t mode, bool* wrote = nullptr);

// The vacation script and its .dovecot.sieve link of every mailbox below
// root (the mail store), created or removed by whether its reply is on,
// owned by uid:gid. Dovecot writes in that tree as its owner, so nothing in
// it is followed. The first failure; the other mailboxes are still done.
base::Error writeVacationFiles(const std::string& root, const MailConfig& cfg, uid_t uid, gid_t gid);

// What every installed mail server must hold, whichever version installed
// it: TLS 1.2 or later where TLS is mandatory (raised where it is lower,
// an administrator's stricter list kept), and DKIM signing with each
// domain's own key (rspamd's signing options, the panel's file, rewritten
// when it differs). In main.cf only that one setting is changed, with the
// size limit when the configuration has one. Part of every mailApply, so
// also of the installation; what it changed and what failed go into the
// reply.
void mailBaseline(agent::Writer& log, const MailConfig& cfg, MailApplyReply& reply);

// Validation first: an invalid configuration touches nothing. The error
// when a table, postmap or the users file failed; the reply otherwise.
base::Result<MailApplyReply> mailApply(agent::Writer& log, const MailConfig& cfg);

// Registers mail.apply.
void registerMailApplyAction();

}  // namespace hostagent
