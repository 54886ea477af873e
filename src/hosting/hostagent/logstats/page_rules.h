// Which requests of people are page views, and which referrers count as
// coming from another site.
#pragma once

#include <string>
#include <string_view>

namespace hostagent {

// The page key's last path element ends in a static-asset extension
// (".css", ".png", …, compared in lower case).
bool isStaticAsset(std::string_view pageKey);

// A person's request is a page view: GET, answered below 400 but not with
// 301 or 302, not a static asset and not below /.well-known/.
bool isPageView(std::string_view method, int status, std::string_view pageKey);

// The referring host of a page view as counted: the host of a valid
// address, without port, in lower case and without one leading "www.";
// false when there is none or it is the site itself.
bool referrerHost(std::string_view referrer, std::string_view site, std::string& host);

}  // namespace hostagent
