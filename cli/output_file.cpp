/*
 * Streams the spans in order into a ReplacingFile, then commits it; a failed open returns
 * LOADER_UNABLE_TO_OPEN_FILE, a failed write or commit LOADER_SHORT_WRITE.
 */
#include "cli/output_file.h"

#include "base/replacing_file.h"

namespace modhaul::cli {

LoaderStatus writeOutputFile(const char* fileName, std::initializer_list<std::span<const uint8_t>> parts) {
  ReplacingFile out;
  if (!out.open(fileName)) return LOADER_UNABLE_TO_OPEN_FILE;
  for (std::span<const uint8_t> part : parts) {
    if (!out.write(part.data(), part.size())) return LOADER_SHORT_WRITE;
  }
  return out.commit() ? LOADER_OK : LOADER_SHORT_WRITE;
}

}  // namespace modhaul::cli
