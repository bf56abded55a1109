// Writing a picture (or any result file) so that a failure never leaves a
// half-written file in place of the old one.
#ifndef MODHAUL_CLI_OUTPUT_FILE_H_
#define MODHAUL_CLI_OUTPUT_FILE_H_

#include <cstdint>
#include <initializer_list>
#include <span>

namespace modhaul::cli {

// Writes the parts, in order, to a temporary file in the same directory and
// renames it over fileName once everything is written. Returns false (and
// leaves any existing file alone) when a step fails. An existing target
// that is not a regular file (a symbolic link, a device) is written through
// in place instead, with every write checked.
bool writeOutputFile(const char* fileName, std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_OUTPUT_FILE_H_
