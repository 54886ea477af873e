#include "web/server.h"

#include "base/log.h"

namespace web {

Server::Server(store::Store& st, Product product) : st_(st), product_(std::move(product)) {}

void Server::housekeeping() {
  // Expired sessions are refused whether stored or not; the next pass tries again.
  if (base::Error e = st_.Update([](store::Data& d) {
        d.PruneSessions();
        return base::Error();
      })) {
    base::Logf("Abgelaufene Sitzungen nicht entfernt: {}", e.text());
  }
}

}  // namespace web
