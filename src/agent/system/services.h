// The managed system services: their state for the lists, the four
// operations, and the detail page's view of one unit with its journal
// warnings and configuration.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace agent {

struct ServiceInfo {
  std::string Name;
  std::string Active;
  std::string Enabled;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("name", &ServiceInfo::Name), json::field("active", &ServiceInfo::Active),
                      json::field("enabled", &ServiceInfo::Enabled)};
  }
};

struct ServiceConfig {
  std::string Title;
  std::string Text;
  std::vector<std::string> Files;
  std::string Test;
  bool TestOK = true;
};

struct ServiceDetail {
  std::string Name;
  std::string Description;
  std::string Active;
  std::string Sub;
  std::string Enabled;
  std::string Since;
  std::string PID;
  int64_t Memory = 0;
  std::string Restarts;
  std::string Unit;
  std::string Problems;
  std::string ConfigTitle;
  std::string Config;
  std::vector<std::string> ConfigFiles;
  std::string Test;
  bool TestOK = true;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using D = ServiceDetail;
    return std::tuple{json::field("name", &D::Name),
                      json::field("description", &D::Description),
                      json::field("active", &D::Active),
                      json::field("sub", &D::Sub),
                      json::field("enabled", &D::Enabled),
                      json::field("since", &D::Since),
                      json::field("pid", &D::PID),
                      json::field("memory", &D::Memory),
                      json::field("restarts", &D::Restarts),
                      json::field("unit", &D::Unit),
                      json::field("problems", &D::Problems),
                      json::field("config_title", &D::ConfigTitle),
                      json::field("config", &D::Config),
                      json::field("config_files", &D::ConfigFiles),
                      json::field("test", &D::Test),
                      json::field("test_ok", &D::TestOK)};
  }
};

// The state of every installed service of the effective list, in list order.
std::vector<ServiceInfo> listServices();

base::Result<ServiceDetail> serviceDetail(const std::string& name);
ServiceConfig serviceConfig(const std::string& name);

// systemd's "Mon 2024-01-15 10:23:45 CET" as RFC 3339 with the zone offset;
// empty when it does not parse.
std::string systemdTimeRFC3339(const std::string& value);
// MemoryCurrent in bytes; 0 for no value (systemd's marker is the largest
// 64-bit number).
int64_t systemdMemory(const std::string& value);
// The journal's answer as the detail's problem lines.
std::string journalProblems(const std::string& output);
// The configuration text cut to what a reply carries.
std::string capConfig(std::string text);

void registerServiceActions();

}  // namespace agent
