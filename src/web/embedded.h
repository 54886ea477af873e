// Front-end files built into the executable (generated at build time from
// src/web/static and src/hosting/hostweb/static).
#pragma once

#include <string_view>
#include <vector>

namespace web {

struct EmbeddedFile {
  std::string_view name;
  std::string_view content;
};

const std::vector<EmbeddedFile>& CoreStaticFiles();
const std::vector<EmbeddedFile>& HostingStaticFiles();

}  // namespace web
