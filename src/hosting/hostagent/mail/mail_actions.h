// The mail server's agent actions, one registration for all twelve.
#pragma once

namespace hostagent {

// mail.status, mail.install, mail.apply, mail.cert, mail.webmail,
// mail.antivirus, mail.dkim, mail.queue, mail.queue.action, mail.log,
// mail.usage and mail.purge.
void registerMailActions();

}  // namespace hostagent
