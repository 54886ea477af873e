// Changes of one site run one at a time on the web side: creation, deletion
// and every change that asks the agent and then writes the store (a
// certificate job included, until it has been recorded). Keyed by the site's
// Linux user, so two names that map to the same user are serialised too.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace hostweb {

std::shared_ptr<std::mutex> siteLock(const std::string& domain);

}  // namespace hostweb
