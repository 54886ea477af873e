// The site description the agent receives, made from a stored record.
#pragma once

#include "hosting/hostagent/sites/domain_spec.h"
#include "store/records.h"

namespace hostweb {

hostagent::DomainSpec specOf(const store::Domain& d);

// The name of the first stored site with ssl and wildcard of which host is
// exactly one label deeper; "" when there is none. Call inside a store read.
std::string wildcardParent(const store::Data& d, const std::string& host);

// The refusal for www on a subdomain that runs on its parent's wildcard
// certificate, which covers one label below the parent and no further.
std::string wwwNotCovered(const std::string& domain, const std::string& parent);

}  // namespace hostweb
