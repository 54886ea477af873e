#include "hosting/hostweb/product.h"

#include <chrono>

#include "hosting/hostweb/backup/backup_routes.h"
#include "hosting/hostweb/backup/backup_run.h"
#include "hosting/hostweb/cron/crons.h"
#include "hosting/hostweb/db/dbimport.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/mail/mail_refresh.h"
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
    b.once("E-Mail-Konfiguration neu anwenden", std::chrono::seconds(5), [&s] { refreshMail(s); });
    // No run is under way when the process starts: a record that says so
    // was left by the previous process and must not block the schedule.
    clearStaleRun(s);
    // Imports a previous process was watching end unseen otherwise.
    b.once("SQL-Importe nachverfolgen", std::chrono::milliseconds(0), [&s] { resumeImports(s); });
    b.every("Sicherungsplan", std::chrono::seconds(30), std::chrono::seconds(30), [&s, &b] { backupSchedulerPass(s, b); });
  };
  return p;
}

}  // namespace hostweb
