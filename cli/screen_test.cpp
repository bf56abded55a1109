#include "cli/screen.h"

#include <vector>

#include <gtest/gtest.h>

#include "cli/bitmap.h"

namespace modhaul::cli {
namespace {

// Pixel (x, y) of a bitmap's pixel array, y counted from the bottom row.
std::vector<uint8_t> pixelAt(const std::vector<uint8_t>& pixels, int32_t width, int32_t x, int32_t y) {
  size_t at = (static_cast<size_t>(y) * width + x) * 4;
  return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

const std::vector<uint8_t> kBlack = {0, 0, 0, 0};
const std::vector<uint8_t> kWhite = {255, 255, 255, 0};

TEST(Monochrome, ColumnsWithTheirStride) {
  struct Case {
    int32_t height;
    int32_t stride;
  } cases[] = {{100, 13}, {160, 20}, {8, 20}};
  for (const Case& c : cases) {
    const int32_t width = 3;
    std::vector<uint8_t> data(static_cast<size_t>(c.stride) * width, 0);
    // Column 1: rows 0 and 9 set; column 2: the last row set.
    data[1 * c.stride + 0] = 0x01;
    data[1 * c.stride + 1] = 0x02;
    data[2 * c.stride + (c.height - 1) / 8] = static_cast<uint8_t>(1 << ((c.height - 1) % 8));
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(monochromePixels(data.data(), data.size(), width, c.height, &pixels)) << c.height;
    ASSERT_EQ(pixels.size(), static_cast<size_t>(width) * c.height * 4);
    EXPECT_EQ(pixelAt(pixels, width, 1, 0), kBlack);
    EXPECT_EQ(pixelAt(pixels, width, 0, 0), kWhite);
    EXPECT_EQ(pixelAt(pixels, width, 2, c.height - 1), kBlack);
    EXPECT_EQ(pixelAt(pixels, width, 2, 0), kWhite);
    if (c.height > 9) {
      EXPECT_EQ(pixelAt(pixels, width, 1, 9), kBlack);
      EXPECT_EQ(pixelAt(pixels, width, 1, 8), kWhite);
    }
  }
}

TEST(Rgb565, RowsAreTurnedUpsideDownAndWidened) {
  // 2 x 2: top row red, white; bottom row green, blue (little-endian words).
  const uint8_t data[] = {0x00, 0xF8, 0xFF, 0xFF, 0xE0, 0x07, 0x1F, 0x00};
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(rgb565Pixels(data, sizeof data, 2, 2, &pixels));
  EXPECT_EQ(pixelAt(pixels, 2, 0, 0), (std::vector<uint8_t>{0, 255, 0, 0}));    // bottom-left green
  EXPECT_EQ(pixelAt(pixels, 2, 1, 0), (std::vector<uint8_t>{255, 0, 0, 0}));    // bottom-right blue
  EXPECT_EQ(pixelAt(pixels, 2, 0, 1), (std::vector<uint8_t>{0, 0, 255, 0}));    // top-left red
  EXPECT_EQ(pixelAt(pixels, 2, 1, 1), (std::vector<uint8_t>{255, 255, 255, 0}));
  // A mid value: r=0b10000 g=0b100000 b=0b10000 widen by repeating top bits.
  const uint8_t mid[] = {0x10, 0x84};
  ASSERT_TRUE(rgb565Pixels(mid, sizeof mid, 1, 1, &pixels));
  EXPECT_EQ(pixels, (std::vector<uint8_t>{0x84, 0x82, 0x84, 0}));
}

TEST(ScreenData, BoundedByWhatArrived) {
  struct Case {
    int32_t width, height, depth;
    int64_t needed;
  } cases[] = {
      {240, 160, 16, 76800},
      {240, 160, 1, 239 * 20 + 20},
      {104, 100, 1, 103 * 13 + 13},
      {1, 200, 1, 25},    // taller than a column: the last column decides
      {10, 200, 1, -1},   // more pixels than the data would have bits
      {0, 160, 16, 0},
      {240, 0, 1, 0},
      {-1, 160, 16, -1},
      {240, -5, 1, -1},
      {65536, 65536, 16, -1},          // width * height * 4 overflows 32 bits
      {INT32_MAX, INT32_MAX, 1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(screenDataBytes(c.width, c.height, c.depth), c.needed)
        << c.width << "x" << c.height << "x" << c.depth;
  }
  // One byte short of the need is refused without reading.
  std::vector<uint8_t> data(76800 - 1);
  std::vector<uint8_t> pixels;
  EXPECT_FALSE(rgb565Pixels(data.data(), data.size(), 240, 160, &pixels));
  EXPECT_FALSE(monochromePixels(data.data(), 100, 240, 160, &pixels));
  EXPECT_FALSE(monochromePixels(data.data(), data.size(), 65536, 65536, &pixels));
  // A monochrome picture never has more pixels than the data has bits: a
  // 52000 x 20000 screen in about 1 MiB is refused before any pixel is made.
  std::vector<uint8_t> mono(1042540);
  EXPECT_FALSE(monochromePixels(mono.data(), mono.size(), 52000, 20000, &pixels));
  EXPECT_FALSE(monochromePixels(mono.data(), 205, 10, 200, &pixels));
  EXPECT_TRUE(monochromePixels(mono.data(), 25, 1, 200, &pixels));
  // An empty picture, however many rows or columns the other side claims,
  // is made at once.
  for (auto [width, height] : {std::pair{0, 0}, std::pair{0, INT32_MAX}, std::pair{INT32_MAX, 0}}) {
    EXPECT_TRUE(rgb565Pixels(data.data(), data.size(), width, height, &pixels));
    EXPECT_TRUE(pixels.empty());
    EXPECT_TRUE(monochromePixels(data.data(), data.size(), width, height, &pixels));
    EXPECT_TRUE(pixels.empty());
  }
}

TEST(BitmapHeader, FieldsAndSize) {
  auto h = bitmapHeader(240, 160);
  const uint8_t expected[54] = {
      'B', 'M', 0x36, 0x58, 0x02, 0x00,  // 153654
      0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0,
      240, 0, 0, 0, 160, 0, 0, 0,        // width, height
      1, 0, 32, 0, 0, 0, 0, 0,           // planes, bits, compression
      0x00, 0x58, 0x02, 0x00,            // 153600
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  };
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()), std::vector<uint8_t>(expected, expected + 54));
  EXPECT_EQ(bitmapPixelBytes(240, 160), 153600);
  EXPECT_EQ(bitmapPixelBytes(0, 0), 0);
  EXPECT_EQ(bitmapPixelBytes(-1, 1), -1);
  EXPECT_EQ(bitmapPixelBytes(32768, 32768), -1);  // 4 GiB does not fit
}

}  // namespace
}  // namespace modhaul::cli
