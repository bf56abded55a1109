/*
 * Encodes bitmap pixels (blue, green, red, 0; bottom row first) as 8-bit RGB PNG bytes in memory
 * through libpng, then writes them with writeOutputFile. encodePng checks the sizes and sets
 * libpng's error jump point before any write. It then writes rows top first, repacking each pixel
 * to three bytes. Its write callback appends to the caller's vector.
 */
#include "cli/png.h"

#include <png.h>
#include <strings.h>

#include <cstring>
#include <span>

#include "cli/bitmap.h"
#include "cli/output_file.h"

namespace modhaul::cli {
namespace {

// libpng's write callback: the io pointer is the output vector given to png_set_write_fn, so every
// chunk libpng emits is appended in order.
void appendBytes(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

// The bytes already sit in memory, so a flush has nothing to do.
void flushNothing(png_structp) {}

// libpng reports errors by longjmp; this keeps its messages off the console
// (the caller reports the failure).
void ignoreWarning(png_structp, png_const_charp) {}

}  // namespace

// The length check keeps the pointer arithmetic in range. ".png" alone matches; "png" does not.
bool isPngName(const char* fileName) {
  size_t n = std::strlen(fileName);
  return n >= 4 && strcasecmp(fileName + n - 4, ".png") == 0;
}

bool encodePng(const std::vector<uint8_t>& pixels, int32_t width, int32_t height, std::vector<uint8_t>* out) {
  // bitmapPixelBytes gives width*height*4, or -1 for negative sizes or ones too large. The pixel
  // vector must match it exactly.
  int64_t bytes = bitmapPixelBytes(width, height);
  // PNG has no empty images.
  if (bytes < 0 || static_cast<uint64_t>(bytes) != pixels.size() || width == 0 || height == 0) return false;
  // One RGB row at a time, top row first.
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, ignoreWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // Any later libpng error longjmps back here with a nonzero value. Both structs are freed and
  // false is returned, and *out may then hold a partial stream.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  out->clear();
  png_set_write_fn(png, out, appendBytes, flushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int32_t y = 0; y < height; ++y) {
    // PNG row y from the top is bitmap row height-1-y. With height 2, y=0 reads bitmap row 1.
    const uint8_t* source = pixels.data() + static_cast<size_t>(height - 1 - y) * static_cast<size_t>(width) * 4;
    for (int32_t x = 0; x < width; ++x) {
      // Each 4-byte bitmap pixel is stored blue, green, red; red goes first in the PNG row, and
      // the fourth byte is dropped.
      row[x * 3 + 0] = source[x * 4 + 2];
      row[x * 3 + 1] = source[x * 4 + 1];
      row[x * 3 + 2] = source[x * 4 + 0];
    }
    png_write_row(png, row.data());
  }
  // This writes the end of the stream; only after it does *out hold a complete image.
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

LoaderStatus writePng(const char* fileName, const std::vector<uint8_t>& pixels, int32_t width, int32_t height) {
  std::vector<uint8_t> png;
  // An image that cannot be encoded fails before any file is opened, so nothing is created.
  if (!encodePng(pixels, width, height, &png)) return LOADER_INVALID_PARAMETER;
  return writeOutputFile(fileName, {std::span<const uint8_t>(png)});
}

}  // namespace modhaul::cli
