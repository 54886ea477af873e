/*
 * Holds the service names and an optional callback in function-local statics, which
 * EffectiveServices combines.
 */
#include "agent/services_registry.h"

namespace agent {
namespace {

std::vector<std::string>& managed() {
  static std::vector<std::string> names = {"ssh", "cron", "fail2ban"};
  return names;
}

ExtraServicesFn& extra() {
  static ExtraServicesFn fn;
  return fn;
}

}  // namespace

const std::vector<std::string>& ManagedServices() { return managed(); }

void SetManagedServices(std::vector<std::string> names) { managed() = std::move(names); }

void SetExtraServices(ExtraServicesFn fn) { extra() = std::move(fn); }

std::vector<std::string> EffectiveServices() {
  std::vector<std::string> out = managed();
  // Calling an empty std::function would throw, so without a callback the managed names stand
  // alone; a name in both lists appears twice.
  if (extra()) {
    for (auto& name : extra()()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace agent
