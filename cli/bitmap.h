// The 32-bit bitmap files that screenshot writes: a 54-byte header and the
// pixels, 4 bytes each (blue, green, red, 0), rows bottom-up, no padding.
#ifndef MODHAUL_CLI_BITMAP_H_
#define MODHAUL_CLI_BITMAP_H_

#include <array>
#include <cstdint>
#include <vector>

#include "api/modhaul.h"

namespace modhaul::cli {

inline constexpr uint32_t kBitmapHeaderSize = 54;

// Bytes of pixel data of a width x height picture, or -1 when the
// dimensions are negative or the file would not fit the header's 32-bit
// size field.
int64_t bitmapPixelBytes(int32_t width, int32_t height);

// The header of a picture whose bitmapPixelBytes is not -1.
std::array<uint8_t, kBitmapHeaderSize> bitmapHeader(int32_t width, int32_t height);

// Writes header and pixels to fileName by the rule every output file
// follows (base/replacing_file.h): 0, or 22 when the pixels do not match
// the dimensions, 8 when the file cannot be opened (a directory, no such
// directory, no permission), 21 when the bytes could not all be written.
// An existing file is left alone on failure unless it is written in place.
LoaderStatus writeBitmap(const char* fileName, const std::vector<uint8_t>& pixels, int32_t width, int32_t height);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_BITMAP_H_
