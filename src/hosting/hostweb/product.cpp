#include "hosting/hostweb/product.h"

#include "hosting/hostweb/h.h"
#include "web/embedded.h"

namespace hostweb {

web::Product Product() {
  web::Product p;
  p.Routes = routes;
  p.Dashboard = dashboard;
  p.Static = &web::HostingStaticFiles();
  return p;
}

}  // namespace hostweb
