// The handheld's check of a module group image before it stores one.
#ifndef MODHAUL_HANDHELD_GROUP_IMAGE_H_
#define MODHAUL_HANDHELD_GROUP_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace modhaul::handheld {

constexpr uint32_t kGroupImageMagic = 0x7AD276AB;

// True when image[0..size) is a well-formed group image: the magic, a
// non-empty NUL-terminated name, entries whose texts all end inside the
// image, and a checksum that matches the bytes from offset 12 on. Sets
// *name to the group name. Never reads outside the image.
bool parseGroupImage(const uint8_t* image, size_t size, std::string* name);

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_GROUP_IMAGE_H_
