// `kovra serve`: the HTTPS web server.
#pragma once

#include <chrono>

#include "base/error.h"
#include "web/product.h"

namespace web {

struct ServeOptions {
  // The online update's first pass after a start, which continues an update
  // of several steps.
  std::chrono::milliseconds firstUpdatePass = std::chrono::seconds(15);
  // The first automatic package check after a start.
  std::chrono::milliseconds firstAptPass = std::chrono::seconds(20);
};

// The defaults; in test mode PANEL_TEST_UPDATE_DELAY and
// PANEL_TEST_APT_DELAY (milliseconds) move the first online-update pass and
// the first package check: forward, so that the tests of the update loop
// need not wait for it, or out of the way of tests that read what they
// would change.
ServeOptions ServeOptionsFromEnv();

// Never returns without an error.
base::Error Serve(Product product, const ServeOptions& options = {});

}  // namespace web
