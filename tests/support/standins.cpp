/*
 * Builds and edits environment lists of "NAME=value" strings. Entries are matched by the text
 * before their first "=", so a harness can take the default list and swap single entries by name.
 */
#include "support/standins.h"

#include <algorithm>

namespace testenv {
namespace {

// Port 9 (discard) on loopback: no test server takes it.
constexpr const char* kNowhere = "127.0.0.1:9";

// Only the first "=" splits: "A=b=c" gives "A". Without one, find returns npos and the whole entry
// is the name.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> StandInEnv() {
  return {
      std::string("PANEL_PUBLIC_IPS=") + kServerIP,
      std::string("PANEL_TEST_RESOLVER=") + kNowhere,
      std::string("PANEL_TEST_PUBLIC_IP_URL=http://") + kNowhere + "/",
      std::string("PANEL_VENDOR_URL=https://") + kNowhere,
      std::string("PANEL_TEST_IONOS_URL=http://") + kNowhere,
      std::string("PANEL_TEST_CLOUDFLARE_URL=http://") + kNowhere,
      std::string("PANEL_TEST_PHP_ARCHIVE_URL=https://") + kNowhere + "/php/",
      std::string("PANEL_TEST_PHP_KEYRING_URL=https://") + kNowhere + "/keyring.deb",
      std::string("PANEL_TEST_PHP_PPA_URL=https://") + kNowhere + "/ppa/",
      std::string("PANEL_TEST_CFT_URL=https://") + kNowhere,
      std::string("PANEL_TEST_CFT_STORAGE=https://") + kNowhere + "/",
      std::string("PANEL_TEST_PMA_URL=https://") + kNowhere,
      std::string("PANEL_TEST_PMA_FILES=https://") + kNowhere,
  };
}

// A replaced entry moves to the end of env, and of two entries with one name the later stays.
// entries must not be env itself, which changes during the loop.
void SetEntries(std::vector<std::string>& env, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    const std::string name = nameOf(entry);
    std::erase_if(env, [&](const std::string& e) { return nameOf(e) == name; });
    env.push_back(entry);
  }
}

bool HasEntry(const std::vector<std::string>& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return nameOf(e) == name; });
}

}  // namespace testenv
