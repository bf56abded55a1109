/*
 * Tests PNG encoding and file writing. libpng's simplified reader decodes the in-memory result
 * back to RGB, so rows, columns and channels can be checked byte by byte. A table of target files
 * checks the status writePng returns for each kind of failure. The final test checks which names
 * count as PNG names.
 */
#include "cli/png.h"

#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/bitmap.h"

namespace modhaul::cli {
namespace {

// The encoded image read back as RGB rows from the top.
std::vector<uint8_t> decode(const std::vector<uint8_t>& png, uint32_t* width, uint32_t* height) {
  // The simplified API needs a zeroed png_image with its version set before reading.
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  // Asking for RGB makes the decoded buffer three bytes per pixel, top row first, whatever the
  // stored layout.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows are packed with no padding, matching the size from
  // PNG_IMAGE_SIZE.
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  *width = image.width;
  *height = image.height;
  return rgb;
}

// Encodes a 3 x 2 picture, decodes it, and compares every byte against the expected top-down RGB
// layout.
TEST(Png, RowsAndChannelsComeOutInPlace) {
  // 3 x 2 bitmap pixels (blue, green, red, 0), bottom row first, each one
  // different so that a swapped row, column or channel shows.
  const int32_t width = 3;
  const int32_t height = 2;
  std::vector<uint8_t> pixels;
  // Pixel i holds blue 10i+1, green 10i+2, red 10i+3, so pixel 3 is (31, 32, 33).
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
  // 3 x 1 needs 12 bytes, so 8 disagree with the sizes.
  EXPECT_FALSE(encodePng(std::vector<uint8_t>(8), 3, 1, &png));  // too few pixels
  // Zero sizes do agree with zero bytes; the refusal comes from the empty-image check alone.
  EXPECT_FALSE(encodePng({}, 0, 0, &png));                        // PNG has no empty image
  // A negative width makes bitmapPixelBytes return -1.
  EXPECT_FALSE(encodePng({}, -1, 1, &png));
}

// writePng reports what went wrong the way writeBitmap does.
TEST(Png, WriteStatuses) {
  // mkdtemp fills in the X characters and creates a fresh directory, so the cases cannot collide
  // with existing files.
  char pattern[] = "/tmp/modhaul-png-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::vector<uint8_t> pixel = {1, 2, 3, 0};
  struct Case {
    const char* what;
    std::string file;
    std::vector<uint8_t> pixels;
    int32_t side;
    LoaderStatus status;
  };
  // A directory or a missing parent fails at open. /dev/full opens but refuses the bytes, which
  // gives a short write.
  const Case cases[] = {
      {"a new file", dir + "/shot.png", pixel, 1, LOADER_OK},
      {"no picture", dir + "/empty.png", {}, 0, LOADER_INVALID_PARAMETER},
      {"a directory", dir, pixel, 1, LOADER_UNABLE_TO_OPEN_FILE},
      {"no such directory", dir + "/missing/shot.png", pixel, 1, LOADER_UNABLE_TO_OPEN_FILE},
      {"a full device", "/dev/full", pixel, 1, LOADER_SHORT_WRITE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writePng(c.file.c_str(), c.pixels, c.side, c.side), c.status) << c.what;
  }
  // The written file must begin with the first four bytes of the PNG signature.
  std::FILE* f = std::fopen((dir + "/shot.png").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  unsigned char magic[4] = {};
  EXPECT_EQ(std::fread(magic, 1, 4, f), 4u);
  std::fclose(f);
  EXPECT_EQ(std::memcmp(magic, "\x89PNG", 4), 0);
  // The refused empty picture must not leave a file behind.
  EXPECT_NE(access((dir + "/empty.png").c_str(), F_OK), 0);
  std::filesystem::remove_all(dir);
}

TEST(Png, NamesEndingInPng) {
  struct Case {
    const char* name;
    bool png;
  };
  // Matching ignores case and looks only at the last four characters, so a directory part does not
  // matter and ".png.bmp" fails.
  for (const Case& c : {Case{"shot.png", true}, Case{"SHOT.PNG", true}, Case{"a/b.Png", true}, Case{"shot.bmp", false},
                        Case{"png", false}, Case{".png", true}, Case{"shot.png.bmp", false}}) {
    EXPECT_EQ(isPngName(c.name), c.png) << c.name;
  }
}

}  // namespace
}  // namespace modhaul::cli
