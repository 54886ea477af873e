#include "web/server.h"

#include <thread>

#include "base/log.h"

namespace web {

Server::Server(store::Store& st, Product product) : st_(st), product_(std::move(product)) {}

void Server::housekeeping() {
  while (true) {
    try {
      (void)st_.Update([](store::Data& d) {
        d.PruneSessions();
        return base::Error();
      });
    } catch (const std::exception& e) {
      base::Logf("Aufräumen der Sitzungen: interner Fehler: {}", e.what());
    }
    std::this_thread::sleep_for(std::chrono::minutes(10));
  }
}

}  // namespace web
