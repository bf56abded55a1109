// The 32-bit bitmap files that screenshot writes: a 54-byte header and the
// pixels, 4 bytes each (blue, green, red, 0), rows bottom-up, no padding.
#ifndef MODHAUL_CLI_BITMAP_H_
#define MODHAUL_CLI_BITMAP_H_

#include <array>
#include <cstdint>
#include <vector>

namespace modhaul::cli {

inline constexpr uint32_t kBitmapHeaderSize = 54;

// Bytes of pixel data of a width x height picture, or -1 when the
// dimensions are negative or the file would not fit the header's 32-bit
// size field.
int64_t bitmapPixelBytes(int32_t width, int32_t height);

// The header of a picture whose bitmapPixelBytes is not -1.
std::array<uint8_t, kBitmapHeaderSize> bitmapHeader(int32_t width, int32_t height);

// Writes header and pixels to a temporary file in the same directory and
// renames it over fileName once everything is written. Returns false (and
// leaves any existing file alone) when a step fails. An existing target
// that is not a regular file (a symbolic link, a device) is written through
// in place instead, with every write checked.
bool writeBitmap(const char* fileName, const std::vector<uint8_t>& pixels, int32_t width, int32_t height);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_BITMAP_H_
