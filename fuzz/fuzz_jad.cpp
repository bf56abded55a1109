// Feeds arbitrary text to the JAD reader: indexing, lookups by the names the
// system asks for, and the path helpers on every value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/jad_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text as indexJadText sees it: up to the first NUL, in a buffer of
  // exactly that size.
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  JadBookmarks* bookmarks = modhaul::indexJadText(text.c_str());
  if (bookmarks == nullptr) return 0;
  for (const char* name : {"MIDlet-Name", "MIDlet-Vendor", "MIDlet-Version", "QVX-COD-URL", "QVX-CodeModuleGroup",
                           "QVX-COD-Module-Dependencies", "QVX-MIDlet-Flags", ""}) {
    modhaul::jadValue(bookmarks, name);
  }
  char* directory = nullptr;
  const int32_t directoryLength = modhaul::jadDirectory(&directory, text.c_str());
  for (modhaul::JadPair p = modhaul::firstJadPair(bookmarks); p.key != nullptr; p = modhaul::nextJadPair(p)) {
    modhaul::jadValue(bookmarks, p.key);
    std::free(modhaul::codUrlToModuleName(p.value));
    std::free(modhaul::joinJadPath(directory, directoryLength, p.value));
  }
  std::free(directory);
  std::free(bookmarks);
  return 0;
}
