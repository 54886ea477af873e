// The system user vmail that owns the mail store. The installation makes it
// with uid 5000; one that was there before keeps its ids, and every file
// the panel writes for Dovecot (users file, valid uid range, ownership of
// the mail store) follows them, so that Dovecot never sees two owners.
#pragma once

#include <optional>
#include <string_view>

#include "agent/runner.h"
#include "base/error.h"
#include "hosting/hostagent/mail/mail_render.h"

namespace hostagent {

// The ids of the user vmail and of the group vmail (its primary group when
// there is no such group); kVmailID for what does not exist.
VmailIDs vmailIDs();

// The output of `id -u vmail` as a uid; nothing when it is no number.
std::optional<int> parseUID(std::string_view idOutput);

// Installation step: makes the user when `id -u vmail` fails. An existing
// one is used as it is and said so in the log when its uid is not 5000; one
// with uid 0 would run Dovecot's mail access as root and is refused.
base::Error ensureVmailUser(agent::Writer& log);

}  // namespace hostagent
