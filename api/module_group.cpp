/*
 * Holds a module group as one byte image in the handheld's format and reads and edits it in place.
 * The image starts with a header: kGroupImageMagic at offset 0, a checksum word at 4 and the flags
 * at 8. The NUL-ended name follows at kGroupNameOffset, then entries, each a 16-bit little-endian
 * type followed by a payload whose length the type decides. Getters find entries through
 * findEntry, which keeps a cursor so that rising indexes walk the image once. Adds go through
 * append, which first strips the 0xFF padding that serialize or forImage left at the end.
 */
#include "api/module_group.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api/locale_code.h"
#include "base/crc32.h"
#include "base/wire.h"

namespace modhaul {
namespace {

// Every image buffer is allocated to a multiple of 4 bytes, so finishing
// the image never needs more memory.
size_t allocationFor(size_t size) { return (size + 3) & ~size_t{3}; }

}  // namespace

// Builds a group with no entries; the checksum word stays 0 until serialize. size_ is the unpadded
// length, so a 5-letter name gives kGroupNameOffset + 6 bytes. Returns nullptr for a name over
// INT32_MAX / 2 bytes or when memory runs out; name must not be null.
DesktopCodeModuleGroupImpl* DesktopCodeModuleGroupImpl::create(const char* name, int32_t flags) {
  const size_t nameLength = std::strlen(name);
  if (nameLength > INT32_MAX / 2) return nullptr;
  const size_t size = kGroupNameOffset + nameLength + 1;
  auto* image = static_cast<uint8_t*>(std::calloc(allocationFor(size), 1));
  if (image == nullptr) return nullptr;
  writeLE32(image, kGroupImageMagic);
  writeLE32(image + 8, static_cast<uint32_t>(flags));
  std::memcpy(image + kGroupNameOffset, name, nameLength + 1);
  auto* group = new (std::nothrow) DesktopCodeModuleGroupImpl(image, static_cast<int32_t>(size));
  if (group == nullptr) std::free(image);
  return group;
}

// Makes a group for an image of `size` bytes that the caller copies in. The bytes after size are
// set to 0xFF, and size_ is the padded length, so they count as trailing padding. For size 21 the
// buffer is at least 24 bytes, bytes 21 to 23 are 0xFF and size_ is 24.
DesktopCodeModuleGroupImpl* DesktopCodeModuleGroupImpl::forImage(uint32_t size) {
  if (size > INT32_MAX / 2) return nullptr;
  const size_t padded = allocationFor(size);
  // Room for the header even when the image is shorter, so that finishing
  // it never writes outside the buffer.
  const size_t allocated = padded < kGroupNameOffset ? kGroupNameOffset : padded;
  auto* image = static_cast<uint8_t*>(std::malloc(allocated));
  if (image == nullptr) return nullptr;
  std::memset(image, 0, size);
  std::memset(image + size, 0xFF, allocated - size);
  auto* group = new (std::nothrow) DesktopCodeModuleGroupImpl(image, static_cast<int32_t>(padded));
  if (group == nullptr) std::free(image);
  return group;
}

DesktopCodeModuleGroupImpl::~DesktopCodeModuleGroupImpl() { std::free(image_); }

// Length of the name with its NUL, searched only inside the image. It is -1 when the image ends at
// or before the name's offset or the name has no NUL; getName then gives "" and firstEntry sees no
// entries.
int32_t DesktopCodeModuleGroupImpl::nameSize() const {
  if (size_ <= kGroupNameOffset) return -1;
  const void* nul = std::memchr(image_ + kGroupNameOffset, 0, static_cast<size_t>(size_ - kGroupNameOffset));
  if (nul == nullptr) return -1;
  return static_cast<int32_t>(static_cast<const uint8_t*>(nul) - (image_ + kGroupNameOffset)) + 1;
}

void DesktopCodeModuleGroupImpl::destroy() { delete this; }

// Flags are read only when the image reaches the name's offset; a shorter image gives 0.
int32_t DesktopCodeModuleGroupImpl::getFlags() {
  return size_ >= kGroupNameOffset ? static_cast<int32_t>(readLE32(image_ + 8)) : 0;
}

const char* DesktopCodeModuleGroupImpl::getName() {
  return nameSize() < 0 ? "" : reinterpret_cast<const char*>(image_ + kGroupNameOffset);
}

// Offset of the first entry's type word, just past the name's NUL. With a broken name it is size_,
// so every walk finds nothing.
int32_t DesktopCodeModuleGroupImpl::firstEntry() const {
  const int32_t name = nameSize();
  return name < 0 ? size_ : kGroupNameOffset + name;
}

// Payload length of an entry of `type` whose payload starts at `at`, or -1 when a text it needs
// has no NUL before the image ends; -1 stops every walk. Localised kinds carry a 4-byte locale
// word before their text. Any other type, 0xFFFF padding among them, has no payload, so the walk
// steps over it 2 bytes at a time.
int32_t DesktopCodeModuleGroupImpl::payloadSize(uint16_t type, int32_t at) const {
  // Length of the NUL-terminated text at `from`, terminator included, or -1.
  auto textSize = [this](int32_t from) -> int32_t {
    if (from >= size_) return -1;
    const void* nul = std::memchr(image_ + from, 0, static_cast<size_t>(size_ - from));
    if (nul == nullptr) return -1;
    return static_cast<int32_t>(static_cast<const uint8_t*>(nul) - (image_ + from)) + 1;
  };
  switch (type) {
    case kGroupModule:
    case kGroupDependency:
      return textSize(at);
    case kGroupProperty: {
      const int32_t key = textSize(at);
      if (key < 0) return -1;
      const int32_t value = textSize(at + key);
      return value < 0 ? -1 : key + value;
    }
    case kGroupFriendlyName:
    case kGroupDescription:
    case kGroupVersion:
    case kGroupVendor:
    case kGroupCopyright: {
      const int32_t text = textSize(at + 4);
      return text < 0 ? -1 : 4 + text;
    }
    default:
      return 0;
  }
}

// Payload offset of the index-th entry of `type`, from 0, or -1. Once module 2 is found, asking
// for index 3 starts just past entry 2 with seen = 3, so the rising-index loops in localised and
// findProperty walk the image once. A lower index or another type walks from the first entry.
int32_t DesktopCodeModuleGroupImpl::findEntry(uint16_t type, int32_t index) const {
  int32_t seen = 0;
  int32_t p = firstEntry();
  if (cursor_.index >= 0 && cursor_.type == type && index > cursor_.index) {
    seen = cursor_.index + 1;
    p = cursor_.payload + payloadSize(type, cursor_.payload);
  }
  // More than two bytes must be left, so a type word in the last two bytes is never read as an
  // entry.
  while (p + 2 < size_) {
    const uint16_t entryType = readLE16(image_ + p);
    const int32_t payload = p + 2;
    const int32_t size = payloadSize(entryType, payload);
    if (size < 0) return -1;
    if (entryType == type && seen++ == index) {
      cursor_ = Cursor{type, index, payload};
      return payload;
    }
    p = payload + size;
  }
  return -1;
}

// An entry whose locale word equals the identifier's code wins at once. Otherwise the last entry
// with locale 0 is returned, or nullptr when there is none. An identifier outside the table maps
// to 0 and so matches a locale-0 entry directly.
const char* DesktopCodeModuleGroupImpl::localised(uint16_t type, int32_t languageId) const {
  const uint32_t wanted = localeCodeFromLanguageId(languageId);
  const char* fallback = nullptr;
  for (int32_t i = 0;; ++i) {
    const int32_t at = findEntry(type, i);
    if (at < 0) return fallback;
    const uint32_t locale = readLE32(image_ + at);
    const char* text = reinterpret_cast<const char*>(image_ + at + 4);
    if (locale == wanted) return text;
    if (locale == 0) fallback = text;
  }
}

// Appends the type word, the locale word when `locale` is given, then `first` and, when given,
// `second`, each with its NUL. Returns false with nothing appended for a null first text, a size
// that would pass INT32_MAX, or a failed realloc.
bool DesktopCodeModuleGroupImpl::append(uint16_t type, const uint32_t* locale, const char* first,
                                        const char* second) {
  if (first == nullptr) return false;
  // Padding from serialize or forImage would sit between the old entries and the new one. The
  // last-byte test keeps an image without padding from being walked.
  if (size_ > firstEntry() && image_[size_ - 1] == 0xFF) dropTrailingPadding();
  const size_t firstSize = std::strlen(first) + 1;
  const size_t secondSize = second != nullptr ? std::strlen(second) + 1 : 0;
  const size_t added = 2 + (locale != nullptr ? 4 : 0) + firstSize + secondSize;
  // Keeping 4 bytes back lets allocationFor round newSize up without passing INT32_MAX.
  if (added > static_cast<size_t>(INT32_MAX - 4 - size_)) return false;
  const size_t newSize = static_cast<size_t>(size_) + added;
  // Never below the header: an image from the handheld may be shorter.
  const size_t allocated = std::max(allocationFor(newSize), static_cast<size_t>(kGroupNameOffset));
  auto* grown = static_cast<uint8_t*>(std::realloc(image_, allocated));
  if (grown == nullptr) return false;  // the group stays as it was
  image_ = grown;
  uint8_t* at = image_ + size_;
  writeLE16(at, type);
  at += 2;
  if (locale != nullptr) {
    writeLE32(at, *locale);
    at += 4;
  }
  std::memcpy(at, first, firstSize);
  if (second != nullptr) std::memcpy(at + firstSize, second, secondSize);
  size_ = static_cast<int32_t>(newSize);
  return true;
}

// Cuts size_ back to the end of the last real entry when only 0xFF follows it. A 21-byte image
// padded to 24 reads one 0xFFFF pair at 21, stops at 23 since 25 is not below 24, and, bytes 21 to
// 23 being 0xFF, sets size_ to 21.
void DesktopCodeModuleGroupImpl::dropTrailingPadding() {
  // The walk reads the bytes after the entries two at a time, as empty
  // entries of type 0xFFFF, and leaves a last byte or two unread. Where
  // the last entry of another type ends, everything after it that is 0xFF
  // is padding: an odd count of it would put a new entry one byte off.
  int32_t end = firstEntry();
  int32_t p = end;
  while (p + 2 < size_) {
    const uint16_t type = readLE16(image_ + p);
    const int32_t size = payloadSize(type, p + 2);
    if (size < 0) return;  // a text runs past the end: nothing after it is padding
    p += 2 + size;
    if (type != 0xFFFF) end = p;
  }
  // A single non-0xFF byte after the last entry keeps every byte after it, padding included.
  for (int32_t i = end; i < size_; ++i) {
    if (image_[i] != 0xFF) return;
  }
  size_ = end;
}

bool DesktopCodeModuleGroupImpl::addLocalised(uint16_t type, int32_t languageId, const char* text) {
  const uint32_t locale = localeCodeFromLanguageId(languageId);
  return append(type, &locale, text, nullptr);
}

// Module and dependency texts start right at the payload offset; nullptr past the last entry or on
// a broken image.
const char* DesktopCodeModuleGroupImpl::getModule(int32_t index) {
  const int32_t at = findEntry(kGroupModule, index);
  return at < 0 ? nullptr : reinterpret_cast<const char*>(image_ + at);
}

bool DesktopCodeModuleGroupImpl::addModule(const char* name) { return append(kGroupModule, nullptr, name, nullptr); }

const char* DesktopCodeModuleGroupImpl::getDependency(int32_t index) {
  const int32_t at = findEntry(kGroupDependency, index);
  return at < 0 ? nullptr : reinterpret_cast<const char*>(image_ + at);
}

bool DesktopCodeModuleGroupImpl::addDependency(const char* text) {
  return append(kGroupDependency, nullptr, text, nullptr);
}

const char* DesktopCodeModuleGroupImpl::getFriendlyName(int32_t languageId) {
  return localised(kGroupFriendlyName, languageId);
}
bool DesktopCodeModuleGroupImpl::addFriendlyName(int32_t languageId, const char* text) {
  return addLocalised(kGroupFriendlyName, languageId, text);
}
const char* DesktopCodeModuleGroupImpl::getDescription(int32_t languageId) {
  return localised(kGroupDescription, languageId);
}
bool DesktopCodeModuleGroupImpl::addDescription(int32_t languageId, const char* text) {
  return addLocalised(kGroupDescription, languageId, text);
}
const char* DesktopCodeModuleGroupImpl::getVersion(int32_t languageId) { return localised(kGroupVersion, languageId); }
bool DesktopCodeModuleGroupImpl::addVersion(int32_t languageId, const char* text) {
  return addLocalised(kGroupVersion, languageId, text);
}
const char* DesktopCodeModuleGroupImpl::getVendor(int32_t languageId) { return localised(kGroupVendor, languageId); }
bool DesktopCodeModuleGroupImpl::addVendor(int32_t languageId, const char* text) {
  return addLocalised(kGroupVendor, languageId, text);
}
const char* DesktopCodeModuleGroupImpl::getCopyright(int32_t languageId) {
  return localised(kGroupCopyright, languageId);
}
bool DesktopCodeModuleGroupImpl::addCopyright(int32_t languageId, const char* text) {
  return addLocalised(kGroupCopyright, languageId, text);
}

// First property whose key matches, walking indexes from 0 through getProperty; nullptr for a null
// key or when none matches.
const char* DesktopCodeModuleGroupImpl::findProperty(const char* key) {
  if (key == nullptr) return nullptr;
  const char* k = nullptr;
  const char* v = nullptr;
  for (int32_t i = 0; getProperty(i, &k, &v); ++i) {
    if (std::strcmp(k, key) == 0) return v;
  }
  return nullptr;
}

bool DesktopCodeModuleGroupImpl::getProperty(int32_t index, const char** key, const char** value) {
  const int32_t at = findEntry(kGroupProperty, index);
  if (at < 0) return false;
  const char* k = reinterpret_cast<const char*>(image_ + at);
  if (key != nullptr) *key = k;
  // The value starts after the key's NUL; findEntry only returns an entry once payloadSize has
  // found both NULs inside the image.
  if (value != nullptr) *value = k + std::strlen(k) + 1;
  return true;
}

// append refuses a null key and this line a null value, so addProperty never writes half an entry.
bool DesktopCodeModuleGroupImpl::addProperty(const char* key, const char* value) {
  if (value == nullptr) return false;
  return append(kGroupProperty, nullptr, key, value);
}

// Pads the image with 0xFF to a multiple of 4 and counts the padding in size_. It then writes the
// checksum of everything from the name's offset on into bytes 4 to 7 and returns the buffer
// itself. The memset stays inside the buffer because every allocation is rounded up the same way.
// A later add strips this padding again.
const unsigned char* DesktopCodeModuleGroupImpl::serialize(int32_t* size) {
  const size_t padded = allocationFor(static_cast<size_t>(size_));
  std::memset(image_ + size_, 0xFF, padded - static_cast<size_t>(size_));
  size_ = static_cast<int32_t>(padded);
  // An image no longer than the header gives a checksum over 0 bytes.
  const int32_t covered = size_ > kGroupNameOffset ? size_ - kGroupNameOffset : 0;
  const uint32_t checksum = crc32Update(0xFFFFFFFF, image_ + kGroupNameOffset, covered);
  writeLE32(image_ + 4, checksum);  // the buffer always holds the header
  if (size != nullptr) *size = size_;
  return image_;
}

}  // namespace modhaul
