/*
 * Scans byte by byte, refusing separators, control bytes and any two adjacent dots, so "x..y"
 * fails as well.
 */
#include "base/plain_name.h"

namespace modhaul {

bool isPlainModuleName(const char* name, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    if (c == '.' && i + 1 < length && name[i + 1] == '.') return false;
  }
  return true;
}

}  // namespace modhaul
