/*
 * Keeps the providers in one function-local list, created on first use and handed out by
 * reference, without a lock.
 */
#include "agent/fw_needs.h"

namespace agent {
namespace {

std::vector<FWNeedProvider>& providers() {
  static std::vector<FWNeedProvider> list;
  return list;
}

}  // namespace

void AddFWNeedProvider(FWNeedProvider provider) { providers().push_back(std::move(provider)); }

const std::vector<FWNeedProvider>& FWNeedProviders() { return providers(); }

}  // namespace agent
