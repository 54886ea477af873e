// The installation job: Postfix, Dovecot, rspamd with Redis (and ClamAV when
// asked) from the package sources, their fixed configuration, then the
// variable one through mailApply, the services started and the mail ports
// opened. It can be run again: every step is idempotent or rewrites whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner.h"
#include "base/error.h"
#include "hosting/hostagent/mail/mail_config.h"
#include "hosting/hostagent/mail/mail_render.h"  // kDKIMDir

namespace hostagent {

inline constexpr const char* kDovecotDropIn = "/etc/dovecot/conf.d/99-kovra.conf";
inline constexpr const char* kDovecotAuth = "/etc/dovecot/conf.d/10-auth.conf";
inline constexpr const char* kSpamSieve = "/etc/dovecot/sieve/kovra-spam.sieve";
inline constexpr const char* kMailDeployHook = "/etc/letsencrypt/renewal-hooks/deploy/kovra-mail.sh";

// The packages of the mail server, ClamAV's included with antivirus.
std::vector<std::string> mailPackages(bool antivirus);
// The ports the firewall opens for it.
const std::vector<std::string>& mailPorts();

// Dovecot's drop-in for the mail host, its certificate pair, the uid of
// vmail and the lowest TLS version (dovecotMinProtocol).
std::string dovecotDropIn(const std::string& host, const std::string& cert, const std::string& key, int vmailUID,
                          const std::string& minProtocol = "TLSv1.2");
// 10-auth.conf with the system-user include switched off; nothing when it
// has no such line (switched off already), so the file is not rewritten.
std::optional<std::string> switchOffSystemAuth(std::string_view conf);

std::string spamSieve();
std::string rspamdProxyWorker();
std::string rspamdMilterHeaders();
std::string mailDeployHook();

base::Error mailInstall(agent::Writer& log, const MailConfig& cfg);

// Registers mail.install.
void registerMailInstallAction();

}  // namespace hostagent
