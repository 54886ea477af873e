// What the picture tests share: small PNG pictures made with libpng, as a
// browser would write its screenshot, and a folder's entries.
#pragma once

#include <dirent.h>
#include <png.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace shots_test {

struct RGBA {
  uint8_t r, g, b, a;
};

// A w x h RGBA PNG whose pixel (x, y) is colour(x, y).
inline std::string makePNG(int w, int h, const std::function<RGBA(int, int)>& colour) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const RGBA c = colour(x, y);
      uint8_t* p = px.data() + (static_cast<size_t>(y) * w + x) * 4;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = c.a;
    }
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr)) return "";
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) return "";
  out.resize(size);
  return out;
}

// The names in dir, "." and ".." left out; none for a missing folder.
inline std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace shots_test
