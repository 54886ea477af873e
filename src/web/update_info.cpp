/*
 * Turns the stored feed answer into the updates still ahead of the running build, and decides
 * which vendor address may be asked. The stored text is copied out inside the store's View and
 * parsed after it, and nothing is written back. vendorURL supplies the address, and
 * vendorConfigured reduces such an address to its bare host before testing it.
 */
#include "web/update_info.h"

#include <cstdlib>

#include "base/identity.h"
#include "base/text.h"
#include "paths/outside.h"

namespace web {
namespace {

// A placeholder: a fresh installation asks no one until an administrator
// sets PANEL_VENDOR_URL.
constexpr const char* kDefaultVendorURL = "https://vendor.example.com";

// Matches a domain itself or a name below it: "vendor.example.com" ends in ".example.com", while
// "notexample.com" does not, as the dot is compared too.
bool reservedForDocumentation(const std::string& host) {
  for (const char* domain : {"example.com", "example.net", "example.org", "example"}) {
    const std::string d = domain;
    if (host == d) return true;
    if (host.size() > d.size() && host.compare(host.size() - d.size() - 1, std::string::npos, "." + d) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

UpdateInfo updateInfo(store::Store& st) {
  std::string stored;
  st.View([&](const store::Data& d) {
    auto it = d.Settings.find("update_info");
    if (it != d.Settings.end()) stored = it->second;
  });
  UpdateInfo info;
  // A failed parse may leave some fields filled, so the whole record is reset.
  if (!stored.empty() && base::json::Unmarshal(stored, info)) info = UpdateInfo();
  const int64_t level = std::strtoll(base::BuildLevel, nullptr, 10);
  std::vector<UpdateStep> above;
  for (auto& step : info.Steps) {
    if (step.Level > level) above.push_back(std::move(step));
  }
  info.Steps = std::move(above);
  // With no step left above the running level, Latest would still announce a version no longer
  // ahead.
  if (info.Steps.empty()) info.Latest = UpdateStep();
  return info;
}

std::string vendorURL() {
  std::string url = paths::Outside("PANEL_VENDOR_URL", kDefaultVendorURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool vendorConfigured(const std::string& base) {
  if (base.empty()) return false;
  std::string rest = base;
  if (size_t scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string host = rest;
  if (!host.empty() && host[0] == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  return !reservedForDocumentation(base::ToLower(host));
}

}  // namespace web
