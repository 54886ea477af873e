// The text of a site's nginx file: which server blocks a site gets for
// plain HTTP, HTTPS, the redirect to HTTPS, HSTS, the canonical host and a
// forward of the whole domain; plus the nginx version probe and the
// condensed message of a failed `nginx -t`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hostagent {

struct tplData;

std::string renderVhost(const tplData& d);

// Whether the installed nginx takes the separate "http2 on;" (1.25.1 and
// later); asked once per process, false in test mode and when unknown.
bool nginxHasHTTP2Directive();
// The same judgement on the text of `nginx -v`.
bool http2DirectiveFor(std::string_view versionOutput);

// The lines of a failed `nginx -t` that say what is wrong.
std::string nginxErrors(const base::Error& err);

}  // namespace hostagent
