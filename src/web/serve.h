// `kovra serve`: the HTTPS web server.
#pragma once

#include "base/error.h"
#include "web/product.h"

namespace web {

// Never returns without an error.
base::Error Serve(Product product);

}  // namespace web
