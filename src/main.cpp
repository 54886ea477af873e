// Entry point of the hosting edition. Start-up registers every subsystem's
// agent actions here, in this one visible order.
#include "agent/registry.h"
#include "base/identity.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  base::SetEdition("hosting", "8443");
  agent::Init();  // ping, job.*, panel.update, panel.updatelog
  return cli::Main(argc, argv, web::Product{});
}
