// ClamAV on and off. rspamd's antivirus file and the stored flag follow
// through mail.apply once the job is done; the job only installs, starts or
// stops the two services.
#pragma once

#include "agent/runner.h"
#include "base/error.h"

namespace hostagent {

base::Error mailAntivirus(agent::Writer& log, bool on);

// Registers mail.antivirus.
void registerMailAntivirusAction();

}  // namespace hostagent
