// The hosting edition's hook into the web server.
#pragma once

#include "web/product.h"

namespace hostweb {

// Routes, dashboard contribution and the hosting front-end files.
web::Product Product();

}  // namespace hostweb
