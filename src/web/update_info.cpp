#include "web/update_info.h"

#include <cstdlib>

#include "base/identity.h"
#include "base/text.h"
#include "paths/outside.h"

namespace web {
namespace {

constexpr const char* kDefaultVendorURL = "https://update.tarvolo.de";

}  // namespace

UpdateInfo updateInfo(store::Store& st) {
  std::string stored;
  st.View([&](const store::Data& d) {
    auto it = d.Settings.find("update_info");
    if (it != d.Settings.end()) stored = it->second;
  });
  UpdateInfo info;
  if (!stored.empty() && base::json::Unmarshal(stored, info)) info = UpdateInfo();
  const int64_t level = std::strtoll(base::BuildLevel, nullptr, 10);
  std::vector<UpdateStep> above;
  for (auto& step : info.Steps) {
    if (step.Level > level) above.push_back(std::move(step));
  }
  info.Steps = std::move(above);
  if (info.Steps.empty()) info.Latest = UpdateStep();
  return info;
}

std::string vendorURL() {
  std::string url = paths::Outside("PANEL_VENDOR_URL", kDefaultVendorURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace web
