// Front-end files built into the executable (generated at build time from
// src/web/static and src/hosting/hostweb/static by tools/embed_static.cpp).
#pragma once

#include <string_view>
#include <vector>

namespace web {

struct EmbeddedFile {
  std::string_view name;
  std::string_view content;
  // The same content compressed at build time; empty where that would not
  // save enough to be worth a second form (and for files embedded plain).
  std::string_view gzip{};
  std::string_view brotli{};
};

const std::vector<EmbeddedFile>& CoreStaticFiles();
const std::vector<EmbeddedFile>& HostingStaticFiles();

}  // namespace web
