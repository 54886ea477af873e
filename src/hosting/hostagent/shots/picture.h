// Site pictures in memory: decoding the browser's PNG (or a JPEG), the
// area-average reduction to the stored size, JPEG encoding, and the
// placeholder that test mode stores in place of a screenshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hostagent {

// 8-bit RGBA rows, not premultiplied, top row first.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4

  uint8_t* at(int x, int y) { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
  const uint8_t* at(int x, int y) const { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

// A PNG or JPEG by its signature; anything else, a damaged file or a
// picture of more than 64 megapixels fails.
base::Result<Picture> decodePicture(std::string_view data);

// Reduces to width w and height w*10/16 by averaging blocks of the source;
// a source at most w wide comes back unchanged, a taller one is cut at the
// bottom, and output rows below a too short source stay transparent.
Picture downscale(const Picture& src, int w);

// Baseline JPEG of the picture (alpha is composited onto black) at the
// given quality.
base::Result<std::string> encodeJPEG(const Picture& p, int quality);

// A 640 x 400 mock web page tinted by the domain name; the same name
// always gives the same picture.
Picture testImage(std::string_view domain);

}  // namespace hostagent
