/*
 * Starts nothing: ignores the product and returns an error at once.
 */
#include "web/serve.h"
namespace web {
base::Error Serve(Product) { return base::Error("noch nicht verfügbar"); }
}  // namespace web
