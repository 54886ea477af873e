// Once per build level the stored mail configuration goes to the agent
// again while the mail server is installed, so what a newer version's
// mail.apply sets on every server (TLS where it is mandatory, DKIM signing
// with each domain's own key) is there from its first start, not only
// after the next saved change.
#pragma once

#include "web/server.h"

namespace hostweb {

// Only where the panel installed the mail server (a stored host name and
// mail.status says installed). The level is recorded once the configuration
// was applied, or when there is nothing to apply (an installation applies
// the configuration itself); after a failure it is tried again at the next
// start. A stored setting that does not read is left for the administrator
// and not applied. The journal gets a line for every setting and file the
// apply changed (a size limit set by hand, say: from which value to which)
// and for everything that did not take.
void refreshMail(web::Server& s);

}  // namespace hostweb
