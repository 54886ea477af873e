// Addresses of the outside services the panel talks to.
//
// Each is read through Outside, at each use, in the one file that talks to
// the service: one environment variable replaces the built-in address when
// it is set and not empty. A variable that administrators may set keeps its
// documented name (PANEL_VENDOR_URL); one that only tests need is called
// PANEL_TEST_<service> (PANEL_TEST_RESOLVER, PANEL_TEST_PUBLIC_IP_URL,
// PANEL_TEST_IONOS_URL, PANEL_TEST_CLOUDFLARE_URL, PANEL_TEST_CFT_URL,
// PANEL_TEST_PMA_URL).
// The test harnesses set every one of them to a stand-in on loopback
// (tests/support/standins.h, tests/browser/harness.mjs), and also set
// PANEL_PUBLIC_IPS, which spares the public-address lookup altogether. A new
// outside party follows the same way: its variable read here, a line in
// both harnesses.
#pragma once

#include <string>

namespace paths {

// The value of variable when it is set and not empty, else builtIn.
std::string Outside(const char* variable, const char* builtIn);

}  // namespace paths
