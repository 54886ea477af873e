// Entry point of the hosting edition.
#include "base/identity.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  base::SetEdition("hosting", "8443");
  return cli::Main(argc, argv, web::Product{});
}
