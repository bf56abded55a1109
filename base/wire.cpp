/*
 * Copies text with its terminator: "ab" writes three bytes, returns 3.
 */
#include "base/wire.h"

namespace modhaul {

size_t copyString(uint8_t* destination, const char* text) {
  size_t n = 0;
  do {
    destination[n] = static_cast<uint8_t>(text[n]);
  } while (text[n++] != '\0');
  return n;
}

}  // namespace modhaul
