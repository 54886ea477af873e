// PHP versions on the agent: which are installed and running, which the
// package sources offer, and the jobs that add the outside archive and
// install or remove a whole version.
#pragma once

#include <string>
#include <tuple>

#include "base/json.h"

namespace hostagent {

// One installed version as php.list reports it.
struct PHPInfo {
  std::string Version;
  bool Active = false;  // php<v>-fpm runs

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("version", &PHPInfo::Version), base::json::field("active", &PHPInfo::Active)};
  }
};

// The panel's php.ini snippet of a version for PHP-FPM or the command line.
std::string phpSnippetPath(const std::string& version, const std::string& target);

// Registers php.list, php.repo, php.install and php.remove.
void registerPHPVersionActions();

}  // namespace hostagent
