// Webmail: Roundcube with SQLite from the package sources, a PHP-FPM pool
// of its own under the newest installed PHP and an nginx site of its own on
// port 8445, with the mail host's certificate pair as chosen at installation.
// The job reports success only once the site shows Roundcube's login page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/runner.h"
#include "base/error.h"

namespace hostagent {

inline constexpr int kWebmailPort = 8445;
inline constexpr const char* kRoundcubeMain = "/etc/roundcube/config.inc.php";
inline constexpr const char* kRoundcubeSettings = "/etc/roundcube/conf.d/kovra.inc.php";
inline constexpr const char* kWebmailSiteLink = "/etc/nginx/sites-enabled/kovra-webmail.conf";

// The document root: the package's public folder where it has one.
std::string roundcubeRoot();
std::string roundcubeSettings();
// Roundcube's main file with the include of the panel's settings; nothing
// when it has the include already.
std::optional<std::string> includeRoundcubeSettings(std::string_view mainConf);
std::string webmailPool();
std::string webmailSite(const std::string& cert, const std::string& key, const std::string& root);

base::Error webmailInstall(agent::Writer& log, const std::string& host);

// Registers mail.webmail.
void registerWebmailAction();

}  // namespace hostagent
