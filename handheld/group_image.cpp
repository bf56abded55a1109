#include "handheld/group_image.h"

#include <cstring>

#include "base/crc32.h"
#include "base/wire.h"

namespace modhaul::handheld {

namespace {

constexpr size_t kNameOffset = 12;

// Length of the NUL-terminated text at p, counting the NUL; 0 when no NUL
// lies before end.
size_t textSpan(const uint8_t* p, const uint8_t* end) {
  if (p >= end) return 0;
  const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
  return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) + 1 : 0;
}

// Size of the payload of an entry of `type` at p, or 0 with *ok false when
// it does not fit. Unknown types (the 0xFF padding among them) have none.
size_t entrySize(uint16_t type, const uint8_t* p, const uint8_t* end, bool* ok) {
  *ok = true;
  size_t first;
  switch (type) {
    case 0:  // module
    case 1:  // dependency
      first = textSpan(p, end);
      *ok = first != 0;
      return first;
    case 2:  // property: key and value
      first = textSpan(p, end);
      if (first != 0) {
        size_t second = textSpan(p + first, end);
        if (second != 0) return first + second;
      }
      *ok = false;
      return 0;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:  // localised text: locale word, then text
      if (end - p >= 4) {
        first = textSpan(p + 4, end);
        if (first != 0) return 4 + first;
      }
      *ok = false;
      return 0;
    default:
      return 0;
  }
}

}  // namespace

bool parseGroupImage(const uint8_t* image, size_t size, std::string* name) {
  if (size < kNameOffset + 1 || size > 0x7FFFFFFF || readLE32(image) != kGroupImageMagic) {
    return false;
  }
  const uint8_t* end = image + size;
  size_t nameSpan = textSpan(image + kNameOffset, end);
  if (nameSpan <= 1) return false;  // no terminator, or an empty name
  const uint8_t* p = image + kNameOffset + nameSpan;
  while (end - p >= 2) {
    bool ok = false;
    size_t payload = entrySize(readLE16(p), p + 2, end, &ok);
    if (!ok) return false;
    p += 2 + payload;
  }
  uint32_t checksum = crc32Update(0xFFFFFFFF, image + kNameOffset,
                                  static_cast<int32_t>(size - kNameOffset));
  if (checksum != readLE32(image + 4)) return false;
  name->assign(reinterpret_cast<const char*>(image + kNameOffset), nameSpan - 1);
  return true;
}

}  // namespace modhaul::handheld
