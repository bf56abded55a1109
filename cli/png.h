// PNG screenshots: the bitmap pixels of screen.h (blue, green, red, 0;
// bottom row first) written as an 8-bit RGB PNG file through libpng.
#ifndef MODHAUL_CLI_PNG_H_
#define MODHAUL_CLI_PNG_H_

#include <cstdint>
#include <vector>

#include "api/modhaul.h"

namespace modhaul::cli {

// True when fileName ends in ".png" (any case).
bool isPngName(const char* fileName);

// Encodes the width x height pixels (4 bytes each, bottom row first) as a
// PNG image in memory; false when the sizes disagree or libpng fails.
bool encodePng(const std::vector<uint8_t>& pixels, int32_t width, int32_t height, std::vector<uint8_t>* png);

// encodePng, then the file written like a bitmap (writeOutputFile): 0, or
// 22 when the image cannot be encoded (sizes that disagree, an empty
// picture), 8 when the file cannot be opened, 21 when the bytes could not
// all be written.
LoaderStatus writePng(const char* fileName, const std::vector<uint8_t>& pixels, int32_t width, int32_t height);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_PNG_H_
