// Site provisioning: a validated description becomes a running site (Linux
// user, folders, PHP-FPM pool, nginx site, tested and reloaded, the previous
// configuration put back when a test fails); removal archives the folder.
#pragma once

#include <mutex>
#include <string>

#include "agent/runner.h"
#include "base/error.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/sites/tpl_data.h"

namespace hostagent {

// Makes sure the site user and the folder tree exist.
base::Error ensureUserAndDirs(agent::Writer* log, const tplData& d);

// Writes, tests and activates the site of a description that passed validate.
base::Error applyDomain(agent::Writer* log, const DomainSpec& spec);

// Held while the web server's configuration is written, tested and put
// back: `nginx -t` judges every site at once, so a change of one site must
// not be judged by, or rolled back because of, another one half written.
std::mutex& webConfigLock();

// The file names of one site.
std::string poolPath(const std::string& version, const std::string& domain);
std::string sitePath(const std::string& domain);
std::string siteLinkPath(const std::string& domain);

// Registers domain.apply, domain.delete and php.versions and widens the
// agent's service list by the hosting services.
void registerDomainActions();

}  // namespace hostagent
