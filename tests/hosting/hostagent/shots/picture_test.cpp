// The picture steps of a site screenshot on PNG files made in the test:
// the area-average reduction, JPEG encoding and the test-mode placeholder.
#include "hosting/hostagent/shots/picture.h"

#include <gtest/gtest.h>

#include "hosting/hostagent/shots/fixture.h"

namespace {

using hostagent::Picture;
using shots_test::makePNG;
using shots_test::RGBA;

// Reads the PNGs made here and also the encoder's JPEG in the round trip, so one decoder serves
// both formats. An error only marks the test as failed and the caller goes on with p.value, which
// is why the callers check width and height before they look at pixels.
Picture decoded(const std::string& png) {
  auto p = hostagent::decodePicture(png);
  EXPECT_FALSE(p.err) << p.err.text();
  return p.value;
}

// Widened to int so that a failed comparison prints numbers; uint8_t values would be shown as
// characters.
std::vector<int> px(const Picture& p, int x, int y) {
  const uint8_t* c = p.at(x, y);
  return {c[0], c[1], c[2], c[3]};
}

TEST(Downscale, A1280x800ScreenshotBecomes640x400By2x2Averages) {
  // Left half: a black and white checkerboard, right half: a flat colour,
  // bottom-right corner: a half-transparent red.
  const Picture src = decoded(makePNG(1280, 800, [](int x, int y) -> RGBA {
    // The corner must be tested before the flat colour, since it lies inside the right half and
    // would otherwise never be drawn.
    if (x >= 1200 && y >= 760) return {255, 0, 0, 128};
    // Any 2 x 2 block of this pattern holds two white and two black pixels, so its average is the
    // same wherever the block lies.
    if (x < 640) return (x + y) % 2 ? RGBA{255, 255, 255, 255} : RGBA{0, 0, 0, 255};
    return {200, 100, 50, 255};
  }));
  const Picture out = hostagent::downscale(src, 640);
  ASSERT_EQ(out.width, 640);
  ASSERT_EQ(out.height, 400);
  // 2·65535/4 is 32767, and 32767 >> 8 is 127: the average is cut off, not rounded up to 128.
  EXPECT_EQ(px(out, 0, 0), (std::vector<int>{127, 127, 127, 255}));  // two of four white: 2·65535/4 >> 8
  EXPECT_EQ(px(out, 319, 399), (std::vector<int>{127, 127, 127, 255}));
  // Output column 319 comes from source columns 638 and 639, column 320 from 640 and 641. Clean
  // values on both sides show that no block reaches across the edge.
  EXPECT_EQ(px(out, 320, 0), (std::vector<int>{200, 100, 50, 255}));
  // Premultiplied: red 255 at alpha 128 counts as 128.
  EXPECT_EQ(px(out, 639, 399), (std::vector<int>{128, 0, 0, 255}));
}

TEST(Downscale, NarrowSourcesStayAsTheyAre) {
  // 640 is the boundary itself. The height stays 300 as well: an unscaled picture is neither cut
  // nor padded to 16:10.
  for (int w : {640, 500, 1}) {
    const Picture src = decoded(makePNG(w, 300, [](int x, int y) { return RGBA{uint8_t(x), uint8_t(y), 7, 255}; }));
    const Picture out = hostagent::downscale(src, 640);
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, 300);
    EXPECT_EQ(out.rgba, src.rgba) << "width " << w;
  }
}

TEST(Downscale, TallSourcesAreCutAndShortOnesLeaveTransparentRows) {
  // 1280 x 1000: everything from row 800 on lies below the 16:10 frame.
  const Picture tall = hostagent::downscale(
      decoded(makePNG(1280, 1000, [](int, int y) { return y >= 800 ? RGBA{255, 0, 0, 255} : RGBA{0, 0, 255, 255}; })),
      640);
  ASSERT_EQ(tall.height, 400);
  // Row 399 averages source rows 798 and 799, the last blue ones; a frame one source row too low
  // would mix in red.
  for (int y : {0, 399}) EXPECT_EQ(px(tall, 10, y), (std::vector<int>{0, 0, 255, 255}));

  const Picture shortOne =
      hostagent::downscale(decoded(makePNG(1280, 600, [](int, int) { return RGBA{10, 20, 30, 255}; })), 640);
  ASSERT_EQ(shortOne.height, 400);
  // 600 source rows halve to 300, so row 299 is the last with picture in it and row 300 the first
  // transparent one.
  EXPECT_EQ(px(shortOne, 5, 299), (std::vector<int>{10, 20, 30, 255}));
  EXPECT_EQ(px(shortOne, 5, 300), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(px(shortOne, 639, 399), (std::vector<int>{0, 0, 0, 0}));

  // 1920 wide: 3 x 3 blocks; a column of white every third pixel gives a third.
  const Picture wide = hostagent::downscale(
      decoded(makePNG(1920, 1200, [](int x, int) { return x % 3 == 0 ? RGBA{255, 255, 255, 255} : RGBA{0, 0, 0, 255}; })),
      640);
  ASSERT_EQ(wide.width, 640);
  // Three of nine pixels are white: 3·65535/9 is 21845, and 21845 >> 8 is 85.
  EXPECT_EQ(px(wide, 100, 100), (std::vector<int>{85, 85, 85, 255}));
}

TEST(Picture, JPEGRoundTripAndBrokenInput) {
  const Picture src = decoded(makePNG(640, 400, [](int x, int) { return x < 320 ? RGBA{240, 30, 30, 255} : RGBA{20, 20, 220, 255}; }));
  auto jpeg = hostagent::encodeJPEG(src, 82);
  ASSERT_FALSE(jpeg.err) << jpeg.err.text();
  ASSERT_EQ(jpeg.value.substr(0, 3), std::string("\xff\xd8\xff", 3));
  const Picture back = decoded(jpeg.value);
  ASSERT_EQ(back.width, 640);
  ASSERT_EQ(back.height, 400);
  const std::vector<int> left = px(back, 100, 200), right = px(back, 500, 200);
  // JPEG is lossy, hence the tolerance of 8. The sampled columns 100 and 500 lie well away from
  // the colour edge at 320, where the error would be larger.
  EXPECT_NEAR(left[0], 240, 8);
  EXPECT_NEAR(left[2], 30, 8);
  EXPECT_NEAR(right[2], 220, 8);

  const std::string png = makePNG(64, 64, [](int, int) { return RGBA{1, 2, 3, 255}; });
  // In turn an unknown signature, a PNG that ends halfway, a JPEG cut within its first 40 bytes,
  // and no bytes.
  for (const std::string& bad : {std::string("GIF89a...."), png.substr(0, png.size() / 2), jpeg.value.substr(0, 40),
                                 std::string()}) {
    EXPECT_TRUE(hostagent::decodePicture(bad).err) << bad.size() << " bytes";
  }
  EXPECT_EQ(hostagent::decodePicture("GIF89a....").err.text(), "image: unknown format");
}

TEST(TestImage, TintedPerDomainAndAlwaysTheSame) {
  struct Case {
    const char* domain;
    std::vector<int> accent;
  } cases[] = {
      {"a", {137, 107, 197, 255}},
      // The hash wraps to a negative number: remainders keep its sign.
      {"sehr-lange-domain-mit-vielen-zeichen.example.org", {187, 21, 111, 255}},
      // Hashed by code points, not bytes.
      {"bücher.example.org", {38, 88, 158, 255}},
  };
  for (const auto& c : cases) {
    const Picture p = hostagent::testImage(c.domain);
    ASSERT_EQ(p.width, 640);
    ASSERT_EQ(p.height, 400);
    EXPECT_EQ(px(p, 25, 17), c.accent) << c.domain << ": logo bar";
    EXPECT_EQ(px(p, 0, 44), c.accent) << c.domain << ": banner";
    EXPECT_EQ(hostagent::testImage(c.domain).rgba, p.rgba);
  }
  const Picture p = hostagent::testImage("a");
  // One pixel left of the accent checked above at (25, 17), which pins the bar's left edge in that
  // row. Columns 60 and 61 of row 101 pin an edge inside the banner the same way.
  EXPECT_EQ(px(p, 24, 17), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(px(p, 120, 27), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(px(p, 61, 101), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(px(p, 60, 101), (std::vector<int>{137, 107, 197, 255}));
  EXPECT_EQ(px(p, 359, 139), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(px(p, 0, 220), (std::vector<int>{248, 249, 251, 255}));
  // Three boxes, each sampled at two columns 168 apart and repeated every 195 pixels: 41 + 195 is
  // 236, 236 + 195 is 431. Column 210 and row 360 are page background again.
  for (int x : {41, 209, 236, 404, 431, 599}) EXPECT_EQ(px(p, x, 300), (std::vector<int>{230, 233, 238, 255})) << x;
  EXPECT_EQ(px(p, 210, 300), (std::vector<int>{248, 249, 251, 255}));
  EXPECT_EQ(px(p, 41, 360), (std::vector<int>{248, 249, 251, 255}));
  EXPECT_NE(hostagent::testImage("b").rgba, p.rgba);
}

}  // namespace
