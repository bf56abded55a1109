// JAD descriptors: the JadBookmarks index (pairs of NUL-terminated key and
// value, ended by an empty key) and the path helpers for module file
// references. readJadFile, bookmarkJad, getJadValue and setPath are the
// exported side, declared in api/modhaul.h.
#ifndef MODHAUL_FILES_JAD_READER_H_
#define MODHAUL_FILES_JAD_READER_H_

#include <cstdint>

#include "api/modhaul.h"

namespace modhaul {

constexpr int32_t MaxJadTextLength = 16383;

// One key/value pair of a JadBookmarks buffer; key is nullptr past the end.
//
//   for (JadPair p = firstJadPair(b); p.key != nullptr; p = nextJadPair(p)) ...
struct JadPair {
  const char* key = nullptr;
  const char* value = nullptr;
};
JadPair firstJadPair(const JadBookmarks* bookmarks);
JadPair nextJadPair(JadPair pair);

// A "QVX-COD-URL" value without a final ".cod" (exact case), or a copy of
// it. malloc'ed (caller frees); nullptr when memory runs out.
char* codUrlToModuleName(const char* value);

// directory[0..directoryLength) followed by `value`, malloc'ed (caller
// frees). nullptr when the value is to be used unchanged: it begins with '\'
// or '/', holds a ':' anywhere, or directoryLength is 0 or less (also when
// memory runs out).
char* joinJadPath(const char* directory, int32_t directoryLength, const char* value);

}  // namespace modhaul

#endif  // MODHAUL_FILES_JAD_READER_H_
