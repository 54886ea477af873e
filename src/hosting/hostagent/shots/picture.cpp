/*
 * Decodes PNG or JPEG bytes into an RGBA picture, shrinks it by averaging blocks of pixels,
 * encodes it as JPEG, and paints a stand-alone test picture from a domain name. The functions
 * share no state and meet only in Picture, whose rgba holds four bytes per pixel, row after row
 * without padding. Averaging and encoding both weight colours by alpha through premul16, so
 * transparent parts turn out dark.
 */
#include "hosting/hostagent/shots/picture.h"

#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>

namespace hostagent {
namespace {

// A decoded screenshot is 1280 x 800; the cap only keeps a hostile or
// broken file from making the agent allocate gigabytes.
constexpr uint64_t kMaxPixels = 64ull << 20;

bool isPNG(std::string_view d) { return d.size() >= 8 && d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }
bool isJPEG(std::string_view d) { return d.size() >= 3 && d.substr(0, 3) == std::string_view("\xff\xd8\xff", 3); }

base::Result<Picture> decodePNG(std::string_view data) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  // Reads just the header, so the size can be checked before any pixel memory is allocated.
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) {
    return base::Error(std::string("png: ") + img.message);
  }
  // Widened first because a 32-bit product wraps: 65536 x 65536 would give 0 and pass. At the cap
  // the RGBA buffer takes 256 MiB.
  if (static_cast<uint64_t>(img.width) * img.height > kMaxPixels) {
    png_image_free(&img);
    return base::Error("png: Bild zu groß");
  }
  // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from the format.
  img.format = PNG_FORMAT_RGBA;
  Picture p;
  p.width = static_cast<int>(img.width);
  p.height = static_cast<int>(img.height);
  p.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, p.rgba.data(), 0, nullptr)) {
    const std::string msg = img.message;
    png_image_free(&img);
    return base::Error("png: " + msg);
  }
  return p;
}

using TJ = std::unique_ptr<void, int (*)(tjhandle)>;

base::Result<Picture> decodeJPEG(std::string_view data) {
  TJ tj(tjInitDecompress(), tjDestroy);
  if (!tj) return base::Error("jpeg: nicht verfügbar");
  auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int w = 0, h = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(tj.get(), bytes, data.size(), &w, &h, &sub, &space) != 0) {
    return base::Error(std::string("jpeg: ") + tjGetErrorStr2(tj.get()));
  }
  if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxPixels) {
    return base::Error("jpeg: Bild zu groß");
  }
  Picture p;
  p.width = w;
  p.height = h;
  p.rgba.resize(static_cast<size_t>(w) * h * 4);
  // turbojpeg also returns non-zero for mere warnings, for example on a truncated file; what was
  // decoded is then kept, and only a fatal error fails.
  if (tjDecompress2(tj.get(), bytes, data.size(), p.rgba.data(), w, 0, h, TJPF_RGBA, 0) != 0 &&
      tjGetErrorCode(tj.get()) == TJERR_FATAL) {
    return base::Error(std::string("jpeg: ") + tjGetErrorStr2(tj.get()));
  }
  return p;
}

// A channel in the 16-bit, alpha-premultiplied form that the averaging
// sums, as colour models of 16 bits per channel give it.
uint32_t premul16(uint8_t c, uint8_t a) {
  // Times 0x101 spreads 0..255 over 0..65535. For c = 200 and a = 128 that is 51400 * 32896 /
  // 65535 = 25800, and the callers' shift by 8 makes it 100. The largest product still fits in 32
  // bits.
  const uint32_t c16 = c * 0x101u;
  if (a == 0xff) return c16;
  return c16 * (a * 0x101u) / 0xffffu;
}

// One UTF-8 code point from s at i (advanced); a broken sequence reads as
// U+FFFD and one byte.
uint32_t nextRune(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the sequence length; 0 marks a byte that cannot start one. Each path
  // below advances i by at least one, which the loop in testImage needs to end.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 1) {
    ++i;
    return b;
  }
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xfffd;
  }
  // Keeps the payload bits of the first byte. For "ü" (C3 BC) that is 3, and the next byte makes
  // it 3 * 64 + 60 = 252, U+00FC.
  uint32_t r = b & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) {
      ++i;
      return 0xfffd;
    }
    r = (r << 6) | (c & 0x3f);
  }
  // Smallest code point for each length, so overlong forms are refused: C0 80 would read as 0,
  // below 0x80.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) {
    ++i;
    return 0xfffd;
  }
  i += len;
  return r;
}

// Both corners are painted, so rows 0 to 43 are 44 rows. Nothing is clipped: the rectangle must
// lie inside the picture.
void fill(Picture& p, int x0, int y0, int x1, int y1, const uint8_t (&c)[3]) {
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      uint8_t* px = p.at(x, y);
      px[0] = c[0];
      px[1] = c[1];
      px[2] = c[2];
      px[3] = 0xff;
    }
  }
}

}  // namespace

base::Result<Picture> decodePicture(std::string_view data) {
  if (isPNG(data)) return decodePNG(data);
  if (isJPEG(data)) return decodeJPEG(data);
  return base::Error("image: unknown format");
}

Picture downscale(const Picture& src, int w) {
  const int sw = src.width;
  if (w <= 0 || w >= sw) return src;
  // The result is 16:10 whatever the source's shape. At 1280 x 800 and w = 640, x and k are 2 and
  // h is 400; of a taller source only the top part is read.
  const int h = w * 10 / 16;
  const double x = static_cast<double>(sw) / w;
  // The block edge is rounded while the step x stays fractional: 1280 to 500 gives x = 2.56 and k
  // = 3, so neighbouring blocks may overlap.
  const int k = static_cast<int>(x + 0.5);
  Picture out;
  out.width = w;
  out.height = h;
  out.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  for (int i = 0; i < h; ++i) {
    const int sy = static_cast<int>(i * x);
    for (int j = 0; j < w; ++j) {
      const int sx = static_cast<int>(j * x);
      // 64-bit sums: a block of a huge source would overflow 32 bits.
      uint64_t r = 0, g = 0, b = 0, n = 0;
      for (int yy = sy; yy < sy + k && yy < src.height; ++yy) {
        for (int xx = sx; xx < sx + k && xx < sw; ++xx) {
          const uint8_t* px = src.at(xx, yy);
          r += premul16(px[0], px[3]);
          g += premul16(px[1], px[3]);
          b += premul16(px[2], px[3]);
          ++n;
        }
      }
      // A block wholly below a short source has no pixels, and its target pixel keeps the zeros
      // from assign.
      if (n == 0) continue;
      uint8_t* o = out.at(j, i);
      o[0] = static_cast<uint8_t>((r / n) >> 8);
      o[1] = static_cast<uint8_t>((g / n) >> 8);
      o[2] = static_cast<uint8_t>((b / n) >> 8);
      o[3] = 0xff;
    }
  }
  return out;
}

base::Result<std::string> encodeJPEG(const Picture& p, int quality) {
  if (p.width <= 0 || p.height <= 0) return base::Error("jpeg: leeres Bild");
  std::vector<uint8_t> rgb(static_cast<size_t>(p.width) * p.height * 3);
  for (size_t i = 0, n = static_cast<size_t>(p.width) * p.height; i < n; ++i) {
    const uint8_t* px = p.rgba.data() + i * 4;
    // JPEG has no alpha, so each pixel is laid over black.
    for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = static_cast<uint8_t>(premul16(px[c], px[3]) >> 8);
  }
  TJ tj(tjInitCompress(), tjDestroy);
  if (!tj) return base::Error("jpeg: nicht verfügbar");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With buf null turbojpeg allocates the output itself, so it has to be released with tjFree on
  // both paths.
  if (tjCompress2(tj.get(), rgb.data(), p.width, 0, p.height, TJPF_RGB, &buf, &size, TJSAMP_420, quality, 0) != 0) {
    const std::string msg = tjGetErrorStr2(tj.get());
    tjFree(buf);
    return base::Error("jpeg: " + msg);
  }
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  return out;
}

Picture testImage(std::string_view domain) {
  uint64_t hash = 0;  // unsigned: the wrap-around of the signed sum, without its undefined behaviour
  for (size_t i = 0; i < domain.size();) hash = hash * 31 + nextRune(domain, i);
  const auto h = static_cast<int64_t>(hash);
  // The same domain gives the same colour: "a" hashes to 97 and yields 137, 107, 197. The
  // remainder of a negative h is negative; only red can then fall below 0, and the cast wraps it,
  // -79 to 177.
  const uint8_t accent[3] = {static_cast<uint8_t>(h % 120 + 40), static_cast<uint8_t>(h % 80 + 90),
                             static_cast<uint8_t>(h % 60 + 160)};
  const uint8_t white[3] = {255, 255, 255};
  const uint8_t grey[3] = {248, 249, 251};
  const uint8_t card[3] = {230, 233, 238};
  Picture p;
  p.width = 640;
  p.height = 400;
  p.rgba.resize(640 * 400 * 4);
  // Backgrounds come before the details on them. The three bands cover rows 0 to 399, so every
  // pixel ends up opaque.
  fill(p, 0, 0, 639, 43, white);
  fill(p, 25, 17, 119, 27, accent);
  fill(p, 0, 44, 639, 219, accent);
  fill(p, 61, 101, 359, 117, white);
  fill(p, 61, 131, 359, 139, white);
  fill(p, 0, 220, 639, 399, grey);
  for (int x0 : {41, 236, 431}) fill(p, x0, 251, x0 + 168, 359, card);
  return p;
}

}  // namespace hostagent
