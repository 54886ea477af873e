// What apt and dpkg know of PHP versions: the versions the package sources
// offer, the packages a version is made of, the packages of a version that
// are on the system, and what a removed version leaves in /etc/php.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hostagent {

// The package suffixes of one version: php<v>-fpm, php<v>-cli, …
const std::vector<std::string>& phpPackages();

// Whether version a is lower than b, both read as decimal numbers.
bool versionLess(const std::string& a, const std::string& b);

// The versions from 7.4 on in the output of
// apt-cache search --names-only ^php[0-9]\.[0-9]-fpm$, ascending, once each.
std::vector<std::string> parseAvailablePHP(std::string_view output);
// What the configured package sources offer; fixed lists in test mode.
std::vector<std::string> availablePHP();

// The package names in dpkg-query's output, one a line.
std::vector<std::string> parsePackageNames(std::string_view output);

// The panel's pools of a version (kovra-*.conf in its pool folder).
std::vector<std::string> panelPools(const std::string& version);

// Removes what a purge leaves below dir: links whose target is gone and
// folders that are empty then (dir itself too). Returns what stays, the
// administrator's own files. Never follows a link.
std::vector<std::string> pruneLeftovers(const std::string& dir);

}  // namespace hostagent
