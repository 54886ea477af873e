// The site description the agent receives, made from a stored record.
#pragma once

#include "hosting/hostagent/domain_spec.h"
#include "store/records.h"

namespace hostweb {

hostagent::DomainSpec specOf(const store::Domain& d);

// The name of the first stored site with ssl and wildcard of which host is
// exactly one label deeper; "" when there is none. Call inside a store read.
std::string wildcardParent(const store::Data& d, const std::string& host);

}  // namespace hostweb
