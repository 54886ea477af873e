// What the vendor's update feed last said, as the store keeps it, and the
// vendor's base address.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/times.h"
#include "store/store.h"

namespace web {

struct UpdateStep {
  std::string Type;
  std::string Version;
  int64_t Level = 0;
  int64_t Requires = 0;
  std::string Notes;
  std::string URL;
  std::string File;
  std::string SHA256;
  int64_t Size = 0;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("type", &UpdateStep::Type),         json::field("version", &UpdateStep::Version),
                      json::field("level", &UpdateStep::Level),       json::field("requires", &UpdateStep::Requires),
                      json::field("notes", &UpdateStep::Notes),       json::field("url", &UpdateStep::URL),
                      json::field("file", &UpdateStep::File),         json::field("sha256", &UpdateStep::SHA256),
                      json::field("size", &UpdateStep::Size)};
  }
};

struct UpdateInfo {
  UpdateStep Latest;
  std::vector<UpdateStep> Steps;
  base::Time Checked;
  std::string Error;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("latest", &UpdateInfo::Latest), json::field("steps", &UpdateInfo::Steps),
                      json::field("checked", &UpdateInfo::Checked), json::omitEmpty("error", &UpdateInfo::Error)};
  }
};

// The stored answer with only the steps above the running build level.
UpdateInfo updateInfo(store::Store& st);

// PANEL_VENDOR_URL or the built-in address, without trailing slashes.
std::string vendorURL();
// Whether the vendor's server at that base address may be asked: an empty
// address, or one in the domains reserved for documentation (RFC 2606, as
// the built-in address is), is not configured.
bool vendorConfigured(const std::string& base);

}  // namespace web
