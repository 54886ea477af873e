// Entry point of the hosting edition. Start-up registers every subsystem's
// agent actions here, in this one visible order.
#include "agent/registry.h"
#include "base/identity.h"
#include "cli/cli.h"
#include "hosting/hostagent/init.h"
#include "hosting/hostagent/sites/pages.h"
#include "hosting/hostweb/product.h"

int main(int argc, char** argv) {
  base::SetEdition("hosting", "8443");
  agent::Init();  // ping, job.*, panel.update, panel.updatelog, the system actions
  hostagent::Init();
  cli::Commands()["setup-web"] = {"Standardseite und Log-Rotation einrichten (root)", [](const cli::Args&) {
                                    hostagent::StdoutWriter out;
                                    return hostagent::SetupWeb(out);
                                  }};
  return cli::Main(argc, argv, hostweb::Product());
}
