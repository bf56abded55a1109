// JAD descriptors: the JadBookmarks index (pairs of NUL-terminated key and
// value, ended by an empty key) and the path helpers for module file
// references. The exported readJadFile, bookmarkJad, getJadValue and
// setPath (api/jad_files.cpp) are these functions under their C names.
#ifndef MODHAUL_FILES_JAD_READER_H_
#define MODHAUL_FILES_JAD_READER_H_

#include <cstdint>

#include "base/modhaul_types.h"

namespace modhaul {

constexpr int32_t kMaxJadTextLength = 16383;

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

// Indexes a JAD text: pairs of key and value, ended by an empty key,
// malloc'ed (caller frees). nullptr when the text is null, longer than
// kMaxJadTextLength bytes, or memory runs out.
JadBookmarks* indexJadText(const char* text);

// The value of the first attribute whose key starts with `name`; never
// nullptr: an absent attribute (or a null name) gives "".
const char* jadValue(const JadBookmarks* bookmarks, const char* name);

// Reads and indexes the JAD file at `path`: LOADER_INVALID_PARAMETER for a
// null `bookmarks`, LOADER_UNABLE_TO_OPEN_FILE, LOADER_JAD_TOO_LARGE past
// kMaxJadTextLength bytes, LOADER_INVALID_CODE_FILE on a short read,
// LOADER_OUT_OF_MEMORY.
LoaderStatus readJadText(const char* path, JadBookmarks** bookmarks);

// The directory part of `jadPath` (through its last '/' or '\'): stores a
// malloc'ed copy and returns its length; 0 and nothing stored when there is
// none (or an argument is null, or memory runs out).
int32_t jadDirectory(char** directory, const char* jadPath);

}  // namespace modhaul

#endif  // MODHAUL_FILES_JAD_READER_H_
