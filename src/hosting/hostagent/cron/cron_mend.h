// The cron wrappers as this build leaves them, for those an earlier build
// wrote: every start of the agent gives each wrapper the owner and mode
// that applyCron gives a new one, whatever level the earlier build had, so
// no site's commands stay readable by other local users until that site's
// next change.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace hostagent {

// The scripts that a site's cron file runs, each with the user that cron
// runs it as (the lines of disabled jobs too): script path -> user.
std::map<std::string, std::string> cronFileUsers(std::string_view text);

// Every wrapper in cronDir to root and the primary group of the user that
// its site's cron file names (root's group without one), mode
// kCronScriptMode; only what differs is changed, through descriptors that
// never follow a link. Nothing in test mode.
void mendCronScripts();

}  // namespace hostagent
