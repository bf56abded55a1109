#include "cli/png.h"

#include <png.h>

#include <gtest/gtest.h>

#include "cli/bitmap.h"

namespace modhaul::cli {
namespace {

// The encoded image read back as RGB rows from the top.
std::vector<uint8_t> decode(const std::vector<uint8_t>& png, uint32_t* width, uint32_t* height) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  *width = image.width;
  *height = image.height;
  return rgb;
}

TEST(Png, RowsAndChannelsComeOutInPlace) {
  // 3 x 2 bitmap pixels (blue, green, red, 0), bottom row first, each one
  // different so that a swapped row, column or channel shows.
  const int32_t width = 3;
  const int32_t height = 2;
  std::vector<uint8_t> pixels;
  for (int i = 0; i < width * height; ++i) {
    pixels.insert(pixels.end(), {static_cast<uint8_t>(10 * i + 1), static_cast<uint8_t>(10 * i + 2),
                                 static_cast<uint8_t>(10 * i + 3), 0});
  }
  std::vector<uint8_t> png;
  ASSERT_TRUE(encodePng(pixels, width, height, &png));
  uint32_t w = 0;
  uint32_t h = 0;
  std::vector<uint8_t> rgb = decode(png, &w, &h);
  ASSERT_EQ(w, 3u);
  ASSERT_EQ(h, 2u);
  // Top row of the PNG = the bitmap's second (last) row: pixels 3, 4, 5.
  const std::vector<uint8_t> expected = {33, 32, 31, 43, 42, 41, 53, 52, 51, 3, 2, 1, 13, 12, 11, 23, 22, 21};
  EXPECT_EQ(rgb, expected);
}

TEST(Png, RefusesWhatIsNoPicture) {
  std::vector<uint8_t> png;
  EXPECT_FALSE(encodePng(std::vector<uint8_t>(8), 3, 1, &png));  // too few pixels
  EXPECT_FALSE(encodePng({}, 0, 0, &png));                        // PNG has no empty image
  EXPECT_FALSE(encodePng({}, -1, 1, &png));
}

TEST(Png, NamesEndingInPng) {
  struct Case {
    const char* name;
    bool png;
  };
  for (const Case& c : {Case{"shot.png", true}, Case{"SHOT.PNG", true}, Case{"a/b.Png", true}, Case{"shot.bmp", false},
                        Case{"png", false}, Case{".png", true}, Case{"shot.png.bmp", false}}) {
    EXPECT_EQ(isPngName(c.name), c.png) << c.name;
  }
}

}  // namespace
}  // namespace modhaul::cli
