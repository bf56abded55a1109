// Writing a picture (or any result file) by the rule every file the tool
// writes follows (base/replacing_file.h): a failure never leaves a
// half-written file in place of the old one.
#ifndef MODHAUL_CLI_OUTPUT_FILE_H_
#define MODHAUL_CLI_OUTPUT_FILE_H_

#include <cstdint>
#include <initializer_list>
#include <span>

#include "api/modhaul.h"

namespace modhaul::cli {

// Writes the parts, in order, to fileName through a ReplacingFile. Returns
// 0; 8 when the file cannot be opened (a directory, no such directory, no
// permission); 21 when the bytes could not all be written or put in place.
// An existing file is left alone on failure unless it is written in place.
LoaderStatus writeOutputFile(const char* fileName, std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_OUTPUT_FILE_H_
