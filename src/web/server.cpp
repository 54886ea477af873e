#include "web/server.h"

namespace web {

Server::Server(store::Store& st, Product product) : st_(st), product_(std::move(product)) {}

void Server::housekeeping() {
  (void)st_.Update([](store::Data& d) {
    d.PruneSessions();
    return base::Error();
  });
}

}  // namespace web
