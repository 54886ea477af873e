#include "hosting/hostweb/product.h"

#include <chrono>

#include "hosting/hostweb/cron/crons.h"
#include "hosting/hostweb/h.h"
#include "web/background.h"
#include "web/embedded.h"

namespace hostweb {

web::Product Product() {
  web::Product p;
  p.Routes = routes;
  p.Dashboard = dashboard;
  p.Static = &web::HostingStaticFiles();
  p.Tasks = [](web::Server& s, web::Background& b) {
    b.once("Cronjobs neu schreiben", std::chrono::seconds(3),
           [&s] { refreshCrons(s, std::chrono::milliseconds(0)); });
  };
  return p;
}

}  // namespace hostweb
