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
};

// The defaults; in test mode PANEL_TEST_UPDATE_DELAY (milliseconds) brings
// the first online-update pass forward, so that the tests of that loop need
// not wait for it.
ServeOptions ServeOptionsFromEnv();

// Never returns without an error.
base::Error Serve(Product product, const ServeOptions& options = {});

}  // namespace web
