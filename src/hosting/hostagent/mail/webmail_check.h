// Whether the webmail just set up works: Roundcube has its database
// configuration, and its site answers with Roundcube's login page. The
// packages can install without a database (when the preseeding did not
// take), and every page then fails while nginx and PHP-FPM are content.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "agent/runner.h"
#include "base/error.h"

namespace hostagent {

// Debian's database settings of Roundcube, written by dbconfig-common.
inline constexpr const char* kRoundcubeDatabase = "/etc/roundcube/debian-db.php";

// The database type those settings name ("sqlite3", "mysql", …); empty
// when they name none.
std::string roundcubeDBType(std::string_view debianDB);

// Whether an answer is Roundcube's login page: 200 and its login form.
bool isRoundcubeLogin(long status, std::string_view body);

// Both checks. The site is asked again while it gives no answer or nginx
// finds no PHP-FPM behind it yet (their reloads are still under way), for
// at most patience. In test mode nothing is asked.
base::Error checkWebmail(agent::Writer& log, std::chrono::milliseconds patience);

}  // namespace hostagent
