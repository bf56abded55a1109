// Module files: opening .cod files, telling plain module files from sibling
// archives, reading and validating module images, the data-section lookups
// (names, versions, siblings) and the walk over the stored members of a
// sibling archive.
//
// Every lookup stays inside the image it is given: a string-table entry,
// a header field or a string that would lie (even partly) outside the image
// counts as absent.
#ifndef MODHAUL_FILES_MODULE_FILE_H_
#define MODHAUL_FILES_MODULE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "base/modhaul_types.h"

namespace modhaul {

constexpr uint32_t kModuleMagic = 0xFFFFC0DE;            // first u32 of a module image
constexpr uint32_t kArchiveMemberSignature = 0x04034B50;  // first u32 of a member record
constexpr int64_t kMaxCodFileLength = 8388608;            // 8 MiB
constexpr int64_t kMaxModuleImageLength = 131072;         // 128 KiB
constexpr int32_t kModuleHeaderLength = 44;
constexpr int32_t kMinModuleImageLength = 48;
constexpr uint32_t kMinCreationTime = 0x30000000;
constexpr int32_t kMaxModuleNameLength = 128;  // names and sibling names are cut here
constexpr int32_t kArchiveRecordBufferSize = 512;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using CodFile = std::unique_ptr<std::FILE, FileCloser>;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// An owned module image: `length` bytes in a malloc'ed buffer of length + 1
// bytes whose extra byte is 0.
class ModuleImage {
 public:
  ModuleImage() = default;
  // Takes ownership of a malloc'ed buffer.
  ModuleImage(uint8_t* bytes, int32_t length) : bytes_(bytes), length_(length) {}

  const uint8_t* data() const { return bytes_.get(); }
  uint8_t* data() { return bytes_.get(); }
  int32_t length() const { return length_; }
  bool empty() const { return bytes_ == nullptr; }
  // Hands the malloc'ed buffer to the caller, who frees it.
  uint8_t* release() {
    length_ = 0;
    return bytes_.release();
  }

 private:
  std::unique_ptr<uint8_t, FreeDeleter> bytes_;
  int32_t length_ = 0;
};

// A string inside an image: `data` is nullptr and `length` 0 when absent.
// The text is not NUL-terminated within `length` when it was cut at 128.
struct TextView {
  const char* data = nullptr;
  int32_t length = 0;
};

// ---- Files --------------------------------------------------------------

// Opens `path` (a file, not a directory, FIFO or socket) for reading raw
// bytes and measures it; the file is left at its start. Never waits in the
// open. False when it cannot be opened or measured.
bool openMeasured(const char* path, CodFile* file, int64_t* length);

// Opens `path` for reading raw bytes and measures it. 8 when it cannot be
// opened, 10 when it is longer than 8 MiB (the file is closed); otherwise 0
// with the file positioned at its start.
LoaderStatus openCodFile(const char* path, CodFile* file, int64_t* length);

enum class CodKind { kPlain, kArchive, kNeither };

// The kind named by the first four bytes of a file.
CodKind codKindOf(const uint8_t* firstFour);

// Reads the first four bytes of `file` and rewinds it. 9 when fewer than
// four bytes can be read; otherwise 0 and *kind set (Neither is left for the
// caller to report, normally as 10).
LoaderStatus readCodKind(std::FILE* file, CodKind* kind);

// ---- Module images ------------------------------------------------------

// Reads `length` bytes from the current position of `file` and validates
// them. 10 when length is above 128 KiB (or negative), 14 when no buffer can
// be had, 9 on a short read, 10 when the bytes fail isValidModuleImage.
// On failure *image is left empty.
LoaderStatus readModuleImage(std::FILE* file, int64_t length, ModuleImage* image);

// Length at least 48, magic, creation time at least 0x30000000, code and data
// section sizes multiples of 4. Offsets inside are not tested here.
bool isValidModuleImage(const uint8_t* image, size_t length);

// Header fields; the image must hold at least the 44-byte header.
uint32_t moduleCreationTime(const uint8_t* image);
int32_t moduleFlags(const uint8_t* image);  // 4 when header flag 0x0020 is set, else 0
int32_t moduleCodeSize(const uint8_t* image);
int32_t moduleDataSize(const uint8_t* image);

// 44 + code section size + data section size: the bytes a module hash covers.
int32_t moduleImageHashLength(const uint8_t* image);

// SHA-1 over the hashed part of a valid image. 10 when the sections that
// the header announces run past the end of the image.
LoaderStatus moduleImageHash(const uint8_t* image, size_t length, uint8_t hash[20]);

// Number of entries in each group of the string table (0 when the data
// section header lies outside the image).
int32_t moduleCount(const uint8_t* image, size_t length);   // the module itself + references
int32_t classCount(const uint8_t* image, size_t length);
int32_t siblingCount(const uint8_t* image, size_t length);  // 8-bit count, 0..255
// Literal data end - literal data start; 0 when those fields lie outside.
int32_t literalDataSize(const uint8_t* image, size_t length);

// Data-section lookups; an index outside its group gives an absent view.
// Names and sibling names are counted up to the NUL but never beyond 128
// bytes; a version is the whole string.
TextView moduleNameAt(const uint8_t* image, size_t length, int32_t index);
TextView moduleVersionAt(const uint8_t* image, size_t length, int32_t index);
TextView siblingNameAt(const uint8_t* image, size_t length, int32_t index);

// ---- Name lists ---------------------------------------------------------

// The entries of a name list, for a caller that builds one list from many
// modules: each look-up then costs the same however long the list is. The
// views point into the list.
using NameSet = std::unordered_set<std::string_view>;

// Append one module's dependency base names (names cut at their last '-',
// without the module's own base name and without repeats of names already in
// list[0, used)) to the name list. Return the new number of bytes used; a
// result >= size means the list is full (the name that did not fit is not
// written). Never writes at or past list[size]. With `listed`, which must
// hold exactly the entries of list[0, used), repeats are found there instead
// of by scanning the list, and every appended name is added to it.
uint32_t collectDependencyNames(const uint8_t* image, size_t length, char* list, uint32_t used,
                                uint32_t size, NameSet* listed = nullptr);
// Same for the sibling names of the module, without its own name; names are
// not cut at '-'.
uint32_t collectSiblingNames(const uint8_t* image, size_t length, char* list, uint32_t used,
                             uint32_t size, NameSet* listed = nullptr);

// ---- Sibling archives ---------------------------------------------------

constexpr int32_t kMemberRecordLength = 30;  // fixed part of a member record

// The bytes read at a record offset: up to 512 of them.
struct MemberRecord {
  uint8_t bytes[kArchiveRecordBufferSize];
  int32_t size = 0;
};

// What the walk needs from a stored member's record at `offset`.
struct ArchiveMember {
  int64_t recordOffset = 0;
  int64_t dataOffset = 0;  // first byte of the member's module image
  uint32_t length = 0;     // uncompressed size
  int64_t nextOffset = 0;  // record offset of the following member
};

// True when the record holds a whole fixed part with the member signature
// and compression method 0.
bool isStoredMember(const MemberRecord& record);

// Reads the stored member record found at `offset`.
ArchiveMember parseMemberRecord(const MemberRecord& record, int64_t offset);

// Seeks to `offset` and reads up to 512 bytes into *record; for a stored
// member, leaves the file at its data start, else at `offset`. 9 when a seek
// lands elsewhere or nothing can be read.
LoaderStatus seekArchiveMember(std::FILE* file, int64_t offset, MemberRecord* record);

// Walks the stored members of a sibling archive in file order:
//
//   ArchiveWalker walk(file);
//   ArchiveMember member;
//   while (walk.next(&member)) { ... file is at member.dataOffset ... }
//   if (walk.status() != LOADER_OK) ...
//
// The walk ends normally at the first record that is not a stored member
// (the central directory, or a compressed member). It ends with
// LOADER_UNABLE_TO_READ_FILE when a record cannot be read (also right after
// the last member's data when no further bytes follow) or when the next
// record offset would not lie past the current one.
class ArchiveWalker {
 public:
  explicit ArchiveWalker(std::FILE* file) : file_(file) {}

  // Moves to the next stored member: true with *member filled and the file
  // positioned at its data; false when the walk is over.
  bool next(ArchiveMember* member);
  // 0 after a normal end (or while walking), else the walk's failure.
  LoaderStatus status() const { return status_; }

 private:
  std::FILE* file_;
  int64_t offset_ = 0;
  bool started_ = false;
  bool done_ = false;
  LoaderStatus status_ = LOADER_OK;
};

}  // namespace modhaul

#endif  // MODHAUL_FILES_MODULE_FILE_H_
