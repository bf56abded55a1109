#include "cli/screen.h"

#include <new>

#include "cli/bitmap.h"
#include "cli/png.h"
#include "base/wire.h"

namespace modhaul::cli {
namespace {

// Column stride of monochrome data: 13 bytes for 100-pixel-high screens,
// 20 for every other height.
int64_t monochromeStride(int32_t height) { return height == 100 ? 13 : 20; }

void setPixel(uint8_t* p, uint8_t blue, uint8_t green, uint8_t red) {
  p[0] = blue;
  p[1] = green;
  p[2] = red;
  p[3] = 0;
}

}  // namespace

int64_t screenDataBytes(int32_t width, int32_t height, int32_t depth) {
  if (bitmapPixelBytes(width, height) < 0) return -1;
  if (width == 0 || height == 0) return 0;
  if (depth == 1) {
    const int64_t bytes = (int64_t{width} - 1) * monochromeStride(height) + (int64_t{height} + 7) / 8;
    // Each pixel is one bit of the data: a picture with more pixels than its
    // data has bits would only repeat bytes of neighbouring columns, and would
    // let a handheld make the tool write gigabytes from one megabyte.
    if (int64_t{width} * height > bytes * 8) return -1;
    return bytes;
  }
  return int64_t{width} * height * 2;
}

bool monochromePixels(const uint8_t* data, size_t size, int32_t width, int32_t height,
                      std::vector<uint8_t>* pixels) {
  int64_t needed = screenDataBytes(width, height, 1);
  if (needed < 0 || static_cast<uint64_t>(needed) > size) return false;
  pixels->assign(static_cast<size_t>(bitmapPixelBytes(width, height)), 0);
  if (pixels->empty()) return true;  // no rows or no columns: nothing to walk
  int64_t stride = monochromeStride(height);
  uint8_t* out = pixels->data();
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x, out += 4) {
      uint8_t byte = data[x * stride + y / 8];
      uint8_t level = (byte >> (y % 8)) & 1 ? 0 : 255;
      setPixel(out, level, level, level);
    }
  }
  return true;
}

bool rgb565Pixels(const uint8_t* data, size_t size, int32_t width, int32_t height,
                  std::vector<uint8_t>* pixels) {
  int64_t needed = screenDataBytes(width, height, 16);
  if (needed < 0 || static_cast<uint64_t>(needed) > size) return false;
  pixels->assign(static_cast<size_t>(bitmapPixelBytes(width, height)), 0);
  if (pixels->empty()) return true;
  uint8_t* out = pixels->data();
  // Bottom-up bitmap: the last data row comes first.
  for (int64_t row = int64_t{height} - 1; row >= 0; --row) {
    const uint8_t* in = data + row * width * 2;
    for (int32_t x = 0; x < width; ++x, in += 2, out += 4) {
      uint32_t v = readLE16(in);
      uint32_t r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
      setPixel(out, static_cast<uint8_t>((b << 3) | (b >> 2)), static_cast<uint8_t>((g << 2) | (g >> 4)),
               static_cast<uint8_t>((r << 3) | (r >> 2)));
    }
  }
  return true;
}

namespace {

using PixelMaker = bool (*)(const uint8_t*, size_t, int32_t, int32_t, std::vector<uint8_t>*);

LoaderStatus convert(PixelMaker make, const char* fileName, const uint8_t* data, size_t size, int32_t width,
                     int32_t height) {
  try {
    std::vector<uint8_t> pixels;
    if (!make(data, size, width, height, &pixels)) return LOADER_INVALID_PARAMETER;
    return isPngName(fileName) ? writePng(fileName, pixels, width, height)
                               : writeBitmap(fileName, pixels, width, height);
  } catch (const std::bad_alloc&) {
    return LOADER_OUT_OF_MEMORY;
  }
}

}  // namespace

LoaderStatus convertMonochrome(const char* fileName, const uint8_t* data, size_t size, int32_t width,
                               int32_t height) {
  return convert(monochromePixels, fileName, data, size, width, height);
}

LoaderStatus convertRgb565(const char* fileName, const uint8_t* data, size_t size, int32_t width,
                           int32_t height) {
  return convert(rgb565Pixels, fileName, data, size, width, height);
}

}  // namespace modhaul::cli
