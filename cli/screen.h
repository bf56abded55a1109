// Screen data of loaderScreenDump turned into bitmap pixels (blue, green,
// red, 0; bottom row first). Depth 1 is a monochrome screen stored by
// columns, any other depth RGB565 stored by rows.
#ifndef MODHAUL_CLI_SCREEN_H_
#define MODHAUL_CLI_SCREEN_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/modhaul.h"

namespace modhaul::cli {

// Bytes of screen data that a width x height screen of `depth` reads, or -1
// when the dimensions are negative, the picture's bitmap would not fit its
// 32-bit size fields, or a monochrome picture has more pixels than its data
// has bits.
int64_t screenDataBytes(int32_t width, int32_t height, int32_t depth);

// Pixel arrays; false when the screen needs more than `size` bytes of data
// (nothing outside data[0..size) is read).
bool monochromePixels(const uint8_t* data, size_t size, int32_t width, int32_t height,
                      std::vector<uint8_t>* pixels);
bool rgb565Pixels(const uint8_t* data, size_t size, int32_t width, int32_t height,
                  std::vector<uint8_t>* pixels);

// The pixels written as a PNG file when fileName ends in ".png" (any case),
// else as a bitmap file: the status of writePng or writeBitmap, or 14
// when the pixel array cannot be made, 22 when the data is too short.
LoaderStatus convertMonochrome(const char* fileName, const uint8_t* data, size_t size, int32_t width,
                               int32_t height);
LoaderStatus convertRgb565(const char* fileName, const uint8_t* data, size_t size, int32_t width, int32_t height);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_SCREEN_H_
