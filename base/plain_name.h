// Names from the handheld that become file names on the desktop (a saved
// module's file, an archive member) must not lead out of the folder they
// are written into.
#ifndef MODHAUL_BASE_PLAIN_NAME_H_
#define MODHAUL_BASE_PLAIN_NAME_H_

#include <cstddef>

namespace modhaul {

// True when the `length` bytes of `name` name a plain file: no '/', '\\',
// "..", or control character (below 0x20, and 0x7F). An empty name is
// plain; a caller that makes "<name>.cod" of it decides for itself.
bool isPlainModuleName(const char* name, size_t length);

}  // namespace modhaul

#endif  // MODHAUL_BASE_PLAIN_NAME_H_
