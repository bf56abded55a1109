// The exported JAD descriptor functions: the files floor's reader under
// its C names.
#include "api/guard.h"
#include "api/modhaul.h"
#include "files/jad_reader.h"

using namespace modhaul;

// A throw while indexing the text gives the caller a null bookmarks pointer instead of crossing
// the C boundary.
extern "C" JadBookmarks* bookmarkJad(const char* text) {
  return guardedOr<JadBookmarks*>(nullptr, [&] { return indexJadText(text); });
}

// On a throw the caller gets a string literal, not a value owned by the bookmarks.
extern "C" const char* getJadValue(const JadBookmarks* bookmarks, const char* name) {
  return guardedOr<const char*>("", [&] { return jadValue(bookmarks, name); });
}

extern "C" LoaderStatus readJadFile(const char* path, JadBookmarks** bookmarks) {
  return guarded([&] { return readJadText(path, bookmarks); });
}

// A throw reports a directory length of 0.
extern "C" int32_t setPath(char** directory, const char* jadPath) {
  return guardedOr<int32_t>(0, [&] { return jadDirectory(directory, jadPath); });
}
