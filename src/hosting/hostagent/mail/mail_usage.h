// The disk use of mailboxes and the deletion of a mailbox's stored mail.
// The mail store belongs to vmail, whom Dovecot runs as: root walks and
// deletes in it only through descriptors that refuse links.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace hostagent {

// Bytes of the regular files below <root>/<domain>/<local> of every valid
// address; a missing mailbox counts 0, invalid addresses are left out.
std::map<std::string, int64_t> mailUsage(const std::vector<std::string>& boxes, const std::string& root);

// Deletes <root>/<domain>/<local> with everything in it.
base::Error purgeMailbox(const std::string& address, const std::string& root);

// Registers mail.usage and mail.purge.
void registerMailUsageActions();

}  // namespace hostagent
