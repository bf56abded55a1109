/*
 * Builds 32-bit bitmap files. bitmapPixelBytes checks the dimensions and sizes the pixel data.
 * bitmapHeader fills the 54-byte header from that size. writeBitmap rejects pixels of the wrong
 * size before anything is written, then hands the header and the pixels to writeOutputFile as two
 * spans.
 */
#include "cli/bitmap.h"

#include <span>

#include "base/wire.h"
#include "cli/output_file.h"

namespace modhaul::cli {

int64_t bitmapPixelBytes(int32_t width, int32_t height) {
  if (width < 0 || height < 0) return -1;
  uint64_t pixels = uint64_t(uint32_t(width)) * uint32_t(height);  // below 2^62
  // The file size header field must hold the pixel bytes plus 54, so at most (4294967295 - 54) / 4
  // = 1073741810 pixels are accepted; one more pixel gives -1.
  if (pixels > (uint64_t{UINT32_MAX} - kBitmapHeaderSize) / 4) return -1;
  return static_cast<int64_t>(pixels * 4);
}

std::array<uint8_t, kBitmapHeaderSize> bitmapHeader(int32_t width, int32_t height) {
  std::array<uint8_t, kBitmapHeaderSize> h{};
  uint32_t pixelBytes = static_cast<uint32_t>(bitmapPixelBytes(width, height));
  h[0] = 'B';
  h[1] = 'M';
  writeLE32(&h[2], kBitmapHeaderSize + pixelBytes);
  writeLE32(&h[10], kBitmapHeaderSize);
  writeLE32(&h[14], 40);
  writeLE32(&h[18], static_cast<uint32_t>(width));
  writeLE32(&h[22], static_cast<uint32_t>(height));
  writeLE16(&h[26], 1);
  writeLE16(&h[28], 32);
  writeLE32(&h[34], pixelBytes);
  return h;
}

LoaderStatus writeBitmap(const char* fileName, const std::vector<uint8_t>& pixels, int32_t width, int32_t height) {
  int64_t pixelBytes = bitmapPixelBytes(width, height);
  // For example, 2 x 1 needs exactly 8 bytes; any other vector size returns before the file is
  // touched.
  if (pixelBytes < 0 || static_cast<uint64_t>(pixelBytes) != pixels.size()) return LOADER_INVALID_PARAMETER;
  auto header = bitmapHeader(width, height);
  return writeOutputFile(fileName, {std::span<const uint8_t>(header), std::span<const uint8_t>(pixels)});
}

}  // namespace modhaul::cli
