/*
 * Hands out one shared mutex per Linux user from a table of weak pointers, so a mutex lives only
 * as long as a caller keeps it.
 */
#include "hosting/hostweb/site_locks.h"

#include <map>

#include "hosting/hostagent/domain_spec.h"

namespace hostweb {

std::shared_ptr<std::mutex> siteLock(const std::string& domain) {
  static std::mutex tableMu;
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  const std::string key = hostagent::SysUser(domain);
  std::lock_guard<std::mutex> lock(tableMu);
  auto& slot = table[key];
  auto mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    slot = mu;
  }
  // Expired entries are swept only past 4096; the slot in use survives, since mu still owns its
  // mutex.
  if (table.size() > 4096) {
    for (auto it = table.begin(); it != table.end();) it = it->second.expired() ? table.erase(it) : std::next(it);
  }
  return mu;
}

}  // namespace hostweb
