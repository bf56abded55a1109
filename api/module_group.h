// DesktopCodeModuleGroupImpl: a module group kept in its wire form, the
// group image. Adds append entries to the image, getters walk it, and
// serialize finishes it (0xFF padding to a multiple of 4, then the
// checksum) for the handheld.
//
// Image layout (little-endian): magic 0x7AD276AB, checksum, flags, the
// NUL-terminated name at 12, then entries: a u16 type and its payload.
// Getters never read outside the image, which may come from the handheld
// as it is: a name not ended within the image reads as "" (with no
// entries), an entry that would run past the end ends the walk as if the
// image ended there.
#ifndef MODHAUL_API_MODULE_GROUP_H_
#define MODHAUL_API_MODULE_GROUP_H_

#include <cstdint>

#include "api/modhaul.h"

namespace modhaul {

constexpr uint32_t kGroupImageMagic = 0x7AD276AB;
constexpr int32_t kGroupNameOffset = 12;

enum GroupEntryType : uint16_t {
  kGroupModule = 0,
  kGroupDependency = 1,
  kGroupProperty = 2,
  kGroupFriendlyName = 3,
  kGroupDescription = 4,
  kGroupVersion = 5,
  kGroupVendor = 6,
  kGroupCopyright = 7,
};

class DesktopCodeModuleGroupImpl final : public CodeModuleGroup {
 public:
  // A group holding only its header and name; nullptr when memory runs out.
  static DesktopCodeModuleGroupImpl* create(const char* name, int32_t flags);
  // A group whose image of `size` bytes is still to be filled (through
  // image()), padded with 0xFF to a multiple of 4; nullptr when memory runs
  // out.
  static DesktopCodeModuleGroupImpl* forImage(uint32_t size);

  // Writing through image() forgets where the last lookup stopped.
  uint8_t* image() {
    cursor_ = Cursor{};
    return image_;
  }
  int32_t imageSize() const { return size_; }

  void destroy() override;
  int32_t getFlags() override;
  const char* getName() override;
  const char* getModule(int32_t index) override;
  bool addModule(const char* name) override;
  const char* getDependency(int32_t index) override;
  bool addDependency(const char* text) override;
  const char* getFriendlyName(int32_t languageId) override;
  bool addFriendlyName(int32_t languageId, const char* text) override;
  const char* getDescription(int32_t languageId) override;
  bool addDescription(int32_t languageId, const char* text) override;
  const char* getVersion(int32_t languageId) override;
  bool addVersion(int32_t languageId, const char* text) override;
  const char* getVendor(int32_t languageId) override;
  bool addVendor(int32_t languageId, const char* text) override;
  const char* getCopyright(int32_t languageId) override;
  bool addCopyright(int32_t languageId, const char* text) override;
  const char* findProperty(const char* key) override;
  bool getProperty(int32_t index, const char** key, const char** value) override;
  bool addProperty(const char* key, const char* value) override;
  const unsigned char* serialize(int32_t* size) override;

 private:
  DesktopCodeModuleGroupImpl(uint8_t* image, int32_t size) : image_(image), size_(size) {}
  ~DesktopCodeModuleGroupImpl();

  // Payload offset of the index-th entry of `type`, or -1.
  int32_t findEntry(uint16_t type, int32_t index) const;
  // Bytes of the payload at `at` for an entry of `type`, or -1 when it runs
  // past the end of the image.
  int32_t payloadSize(uint16_t type, int32_t at) const;
  // Bytes of the name with its NUL, or -1 when it is not ended within the
  // image.
  int32_t nameSize() const;
  // Offset of the first entry (the end of the image when there is no name).
  int32_t firstEntry() const;
  const char* localised(uint16_t type, int32_t languageId) const;
  bool addLocalised(uint16_t type, int32_t languageId, const char* text);
  // Cuts the 0xFF bytes that end the image after its last entry (the
  // padding of a finished image, empty entries of type 0xFFFF) so that an
  // entry appended next is where a walk looks for it.
  void dropTrailingPadding();
  // Appends an entry made of the type and up to two texts, each with its
  // NUL, after an optional locale word.
  bool append(uint16_t type, const uint32_t* locale, const char* first, const char* second);

  // The entry the last findEntry returned. Asking for the entries of a type
  // one after another resumes there, so that reading all n entries walks the
  // image once instead of n times (an image from the handheld may hold
  // millions). Entries are only ever appended, so the bytes before it stay.
  struct Cursor {
    uint16_t type = 0;
    int32_t index = -1;
    int32_t payload = -1;
  };

  uint8_t* image_;
  int32_t size_;
  mutable Cursor cursor_;
};

}  // namespace modhaul

#endif  // MODHAUL_API_MODULE_GROUP_H_
