// The server-wide settings of one installed PHP version: the panel's
// php.ini snippet for PHP-FPM (and the command line when asked), tested
// with the version's PHP-FPM before it is reloaded; the loaded modules; and
// the catalogue of optional extensions, installed and removed as packages.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/runner.h"
#include "base/error.h"
#include "base/json.h"

namespace hostagent {

struct PHPExtension {
  std::string Name;
  std::string Hint;
};
const std::vector<PHPExtension>& phpExtensions();

// Whether an own php.ini line may not set the key (any case).
bool phpKeyDenied(std::string_view key);

// The snippet's text or the first error.
base::Result<std::string> phpBuild(const std::map<std::string, std::string>& values, std::string_view extra);

// The module names in the standard output of php<v> -m, as "zend_opcache"
// for "Zend OPcache", sorted.
std::vector<std::string> parseModules(std::string_view output);
std::vector<std::string> phpModules(const std::string& version);

// The lines of php-fpm -t's output that name the snippet: PHP reports a
// php.ini it cannot parse there, yet the test still succeeds and every
// setting after the broken line would be lost without a word.
std::string snippetComplaints(std::string_view output, const std::string& snippet);

// Writes the snippets, tests and reloads PHP-FPM, and puts the previous
// files back when PHP-FPM refuses them.
base::Error phpSet(agent::Writer& log, const std::string& version, const std::map<std::string, std::string>& values,
                   std::string_view extra, bool cli);

// Registers phpconf.get, phpconf.set and phpext.set.
void registerPHPConfActions();

}  // namespace hostagent
