// The exported JAD descriptor functions: the files floor's reader under
// its C names.
#include "api/guard.h"
#include "api/modhaul.h"
#include "files/jad_reader.h"

using namespace modhaul;

extern "C" {

JadBookmarks* bookmarkJad(const char* text) {
  JadBookmarks* result = nullptr;
  guarded([&] {
    result = indexJadText(text);
    return LOADER_OK;
  });
  return result;
}

const char* getJadValue(const JadBookmarks* bookmarks, const char* name) { return jadValue(bookmarks, name); }

LoaderStatus readJadFile(const char* path, JadBookmarks** bookmarks) {
  return guarded([&] { return readJadText(path, bookmarks); });
}

int32_t setPath(char** directory, const char* jadPath) { return jadDirectory(directory, jadPath); }

}  // extern "C"
