// Telling a picture's type by its leading bytes.
#include "web/vendor/image_type.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace {

using namespace std::string_literals;

TEST(ImageType, TheSignaturesOfTheSniffingRules) {
  const std::string fixtures = testenv::SourceDir() + "/tests/web/vendor/fixtures/";
  struct Case {
    std::string bytes;
    std::string type;
  } cases[] = {
      {testenv::ReadText(fixtures + "bg.jpg"), "image/jpeg"},
      {testenv::ReadText(fixtures + "bg.png"), "image/png"},
      {testenv::ReadText(fixtures + "bg.webp"), "image/webp"},
      {testenv::ReadText(fixtures + "not-an-image.html"), ""},
      {"\xFF\xD8\xFF"s, "image/jpeg"},
      {"\xFF\xD8"s, ""},  // too short
      {"\x89PNG\r\n\x1A"s, ""},
      {"RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},  // any length in the RIFF head
      {"RIFF\x10\x20\x30\x40WAVEfmt "s, ""},
      {"RIFF\x10\x20\x30\x40WEBPXX"s, ""},
      {"GIF89a"s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"BMxxxx"s, "image/bmp"},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00"s, "image/x-icon"},
      {"", ""},
      {" \xFF\xD8\xFF"s, ""},  // a signature only counts at the start
  };
  for (const auto& c : cases) EXPECT_EQ(web::imageType(c.bytes), c.type) << c.bytes.substr(0, 12);
}

}  // namespace
