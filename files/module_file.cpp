/*
 * Reads module files and the module images inside them. It opens and measures files, tells the
 * kinds apart by their first four bytes, and reads, checks and hashes images. The data section
 * starts at 44 plus the code size; its string table holds u16 offsets from that start, in groups
 * of C classes, M names, M versions, then siblings. Every lookup re-parses the data-section header
 * through bounds-checked reads. Name lists are built as NUL-separated buffers, and stored archive
 * members are walked by record offset.
 */
#include "files/module_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/high_descriptor.h"
#include "base/sha1.h"
#include "base/wire.h"

namespace modhaul {
namespace {

// Data-section header fields, relative to the data section start D.
constexpr size_t kDataFormatVersion = 1;
constexpr size_t kDataModuleCount = 4;
constexpr size_t kDataClassCount = 5;
constexpr size_t kDataTableEndOld = 6;  // format version below 2
constexpr size_t kDataLiteralStart = 8;
constexpr size_t kDataLiteralEnd = 12;
constexpr size_t kDataTableEndNew = 28;  // format version 2 or more
// Entry i of the string table is a u16 at D + 52 + 2i that holds an offset counted from D.
constexpr size_t kDataStringTable = 52;

// A bounded view of one image; every read says whether it stayed inside.
struct ImageView {
  const uint8_t* bytes;
  size_t length;

  bool u8(size_t offset, uint32_t* value) const {
    // The check rejects an offset equal to length as well, so a one-byte read never touches the
    // byte just past the image.
    if (offset >= length) return false;
    *value = bytes[offset];
    return true;
  }
  bool u16(size_t offset, uint32_t* value) const {
    // The test is written as a subtraction so that a huge offset cannot overflow offset + 2.
    if (offset > length || length - offset < 2) return false;
    *value = readLE16(bytes + offset);
    return true;
  }
};

// The string-table groups of an image: C class entries, M module names,
// M versions, then the sibling names.
struct StringTable {
  size_t dataStart = 0;
  int32_t classes = 0;
  int32_t modules = 0;
  int32_t siblings = 0;
};

// On any failure the table stays all zero, so every count is 0 and no entry can be looked up.
StringTable readStringTable(const uint8_t* image, size_t length) {
  StringTable t;
  // The u16 at offset 38, the code size, is only read once the whole 44-byte header is known to be
  // present.
  if (length < static_cast<size_t>(kModuleHeaderLength)) return t;
  const ImageView view{image, length};
  // Example: a code size of 100 gives D = 144, so the version is at 145, the module count at 148
  // and the class count at 149.
  const size_t d = static_cast<size_t>(kModuleHeaderLength) + readLE16(image + 38);
  uint32_t version = 0, modules = 0, classes = 0;
  if (!view.u8(d + kDataFormatVersion, &version) || !view.u8(d + kDataModuleCount, &modules) ||
      !view.u8(d + kDataClassCount, &classes)) {
    return t;
  }
  t.dataStart = d;
  t.classes = static_cast<int32_t>(classes);
  t.modules = static_cast<int32_t>(modules);
  uint32_t tableEnd = 0;
  if (view.u16(d + (version < 2 ? kDataTableEndOld : kDataTableEndNew), &tableEnd)) {
    // Example: C = 3 and M = 2 use 52 + 2 * (3 + 4) = 66 bytes, so a table end of 72 means 3
    // siblings. When the table end cannot be read, the sibling count stays 0.
    const int32_t used = static_cast<int32_t>(kDataStringTable) + 2 * (t.classes + 2 * t.modules);
    // The count is an 8-bit quantity: a table end below the used part wraps.
    t.siblings = static_cast<uint8_t>((static_cast<int32_t>(tableEnd) - used) / 2);
  }
  return t;
}

// The string of table entry `entry`, counted up to its NUL but at most
// `limit` bytes (limit < 0: no limit). Absent when the entry, or the string
// before its NUL or limit, lies outside the image.
TextView stringAt(const uint8_t* image, size_t length, const StringTable& t, int32_t entry,
                  int32_t limit) {
  const ImageView view{image, length};
  uint32_t offset = 0;
  if (!view.u16(t.dataStart + kDataStringTable + 2 * static_cast<size_t>(entry), &offset)) return {};
  const size_t start = t.dataStart + offset;
  if (start >= length) return {};
  size_t available = length - start;
  // memchr scans only the bytes that are available, so it never runs past the image or past the
  // limit.
  const bool capped = limit >= 0 && available >= static_cast<size_t>(limit);
  if (capped) available = static_cast<size_t>(limit);
  const void* nul = std::memchr(image + start, 0, available);
  if (nul != nullptr) {
    return {reinterpret_cast<const char*>(image + start),
            static_cast<int32_t>(static_cast<const uint8_t*>(nul) - (image + start))};
  }
  // Without a limit, a string with no NUL before the image ends counts as absent.
  if (!capped) return {};  // the image ends inside the string
  // The limit was reached without a NUL: for example, limit 128 with 200 bytes left gives exactly
  // 128 bytes, not NUL-terminated.
  return {reinterpret_cast<const char*>(image + start), limit};
}

bool sameBytes(const char* a, size_t aLength, const char* b, size_t bLength) {
  // memcmp is skipped for empty lengths because an absent TextView has a null data pointer.
  return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

// True when list[0, used) holds the name as one of its entries.
bool listHolds(const char* list, uint32_t used, const char* name, size_t nameLength) {
  // Entries are split by NUL; a last entry without one runs to used. pos moves one byte past each
  // NUL and may step beyond used, which ends the loop.
  uint32_t pos = 0;
  while (pos < used) {
    const char* entry = list + pos;
    const void* nul = std::memchr(entry, 0, used - pos);
    const size_t entryLength = nul ? static_cast<size_t>(static_cast<const char*>(nul) - entry) : used - pos;
    if (sameBytes(entry, entryLength, name, nameLength)) return true;
    pos += static_cast<uint32_t>(entryLength) + 1;
  }
  return false;
}

// Appends name and NUL when it fits with room to spare; otherwise returns
// `size` (full).
uint32_t appendName(char* list, uint32_t used, uint32_t size, const char* name, size_t nameLength) {
  // One byte must stay free after the NUL. With used 10 and a 4-byte name, size 15 counts as full
  // (10 + 4 + 1 >= 15) while size 16 returns 15. The 64-bit sum cannot overflow.
  if (uint64_t{used} + nameLength + 1 >= size) return size;
  std::memcpy(list + used, name, nameLength);
  list[used + nameLength] = '\0';
  return used + static_cast<uint32_t>(nameLength) + 1;
}

// A name the list does not hold yet is appended (and added to `listed`, when
// the caller keeps that set of the list's entries); a repeat is skipped.
uint32_t appendNew(char* list, uint32_t used, uint32_t size, const char* name, size_t nameLength,
                   NameSet* listed) {
  // With `listed` each look-up is a hash probe; without it the list is scanned from its start.
  if (listed != nullptr ? listed->count(std::string_view(name, nameLength)) != 0
                        : listHolds(list, used, name, nameLength)) {
    return used;
  }
  const uint32_t next = appendName(list, used, size, name, nameLength);
  // A name is recorded only when it was really written; the view points into the list, so the list
  // must stay in place while the set is in use.
  if (listed != nullptr && next < size) listed->emplace(list + used, nameLength);
  return next;
}

// Base name of a module name: cut at its last '-'.
size_t baseNameLength(const TextView& name) {
  // Example: "net-lib-2" gives 7 ("net-lib"), "-x" gives 0, and a name with no '-' keeps its whole
  // length.
  for (int32_t i = name.length; i > 0; --i) {
    if (name.data[i - 1] == '-') return static_cast<size_t>(i - 1);
  }
  return static_cast<size_t>(name.length);
}

}  // namespace

// ---- Files --------------------------------------------------------------

bool openMeasured(const char* path, CodFile* file, int64_t* length) {
  if (path == nullptr) return false;
  // Opened without blocking: a FIFO would wait for a writer for ever. Such
  // a file cannot be measured and is refused below.
  const int fd = highDescriptor(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd < 0) return false;
  // O_NONBLOCK is cleared again so later reads block as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  CodFile opened(::fdopen(fd, "rb"));
  // Until fdopen succeeds the descriptor is closed here; after that CodFile owns it, and each
  // later return closes the file through it.
  if (!opened) {
    ::close(fd);
    return false;
  }
  struct stat info {};
  if (fstat(fileno(opened.get()), &info) != 0 || S_ISDIR(info.st_mode) || S_ISFIFO(info.st_mode) ||
      S_ISSOCK(info.st_mode)) {
    return false;
  }
  // The length is the end position; the seek back to 0 leaves the file at its start for the
  // caller.
  if (fseeko(opened.get(), 0, SEEK_END) != 0) return false;
  const off_t end = ftello(opened.get());
  if (end < 0 || fseeko(opened.get(), 0, SEEK_SET) != 0) return false;
  *file = std::move(opened);
  *length = end;
  return true;
}

LoaderStatus openCodFile(const char* path, CodFile* file, int64_t* length) {
  CodFile opened;
  int64_t measured = 0;
  if (!openMeasured(path, &opened, &measured)) return LOADER_UNABLE_TO_OPEN_FILE;
  // Returning here destroys `opened`, which closes the file.
  if (measured > kMaxCodFileLength) return LOADER_INVALID_CODE_FILE;
  *file = std::move(opened);
  *length = measured;
  return LOADER_OK;
}

CodKind codKindOf(const uint8_t* firstFour) {
  const uint32_t signature = readLE32(firstFour);
  if (signature == kModuleMagic) return CodKind::kPlain;
  if (signature == kArchiveMemberSignature) return CodKind::kArchive;
  return CodKind::kNeither;
}

LoaderStatus readCodKind(std::FILE* file, CodKind* kind) {
  uint8_t first[4];
  const size_t got = std::fread(first, 1, sizeof first, file);
  // The rewind comes before the count is checked, so the file is back at its start even on a short
  // read.
  std::rewind(file);
  if (got < sizeof first) return LOADER_UNABLE_TO_READ_FILE;
  *kind = codKindOf(first);
  return LOADER_OK;
}

// ---- Module images ------------------------------------------------------

LoaderStatus readModuleImage(std::FILE* file, int64_t length, ModuleImage* image) {
  *image = ModuleImage();
  if (length < 0 || length > kMaxModuleImageLength) return LOADER_INVALID_CODE_FILE;
  const size_t n = static_cast<size_t>(length);
  // One spare byte gets a 0, as ModuleImage promises. `read` takes ownership at once, so each
  // failed return below frees the buffer while *image stays empty.
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(n + 1));
  if (bytes == nullptr) return LOADER_OUT_OF_MEMORY;
  ModuleImage read(bytes, static_cast<int32_t>(n));
  bytes[n] = 0;
  if (std::fread(bytes, 1, n, file) != n) return LOADER_UNABLE_TO_READ_FILE;
  if (!isValidModuleImage(bytes, n)) return LOADER_INVALID_CODE_FILE;
  *image = std::move(read);
  return LOADER_OK;
}

bool isValidModuleImage(const uint8_t* image, size_t length) {
  return length >= static_cast<size_t>(kMinModuleImageLength) && readLE32(image) == kModuleMagic &&
         readLE32(image + 12) >= kMinCreationTime && readLE16(image + 38) % 4 == 0 &&
         readLE16(image + 40) % 4 == 0;
}

uint32_t moduleCreationTime(const uint8_t* image) { return readLE32(image + 12); }
int32_t moduleFlags(const uint8_t* image) { return (readLE16(image + 42) & 0x0020) ? 4 : 0; }
int32_t moduleCodeSize(const uint8_t* image) { return readLE16(image + 38); }
int32_t moduleDataSize(const uint8_t* image) { return readLE16(image + 40); }

int32_t moduleImageHashLength(const uint8_t* image) {
  return kModuleHeaderLength + moduleCodeSize(image) + moduleDataSize(image);
}

// The header must be present before its size fields are read; the sections it announces must then
// fit inside `length`.
LoaderStatus moduleImageHash(const uint8_t* image, size_t length, uint8_t hash[20]) {
  if (length < static_cast<size_t>(kModuleHeaderLength)) return LOADER_INVALID_CODE_FILE;
  const int32_t hashed = moduleImageHashLength(image);
  if (static_cast<size_t>(hashed) > length) return LOADER_INVALID_CODE_FILE;
  sha1Digest(image, hashed, hash, 20);
  return LOADER_OK;
}

int32_t moduleCount(const uint8_t* image, size_t length) { return readStringTable(image, length).modules; }
int32_t classCount(const uint8_t* image, size_t length) { return readStringTable(image, length).classes; }
int32_t siblingCount(const uint8_t* image, size_t length) { return readStringTable(image, length).siblings; }

int32_t literalDataSize(const uint8_t* image, size_t length) {
  if (length < static_cast<size_t>(kModuleHeaderLength)) return 0;
  const ImageView view{image, length};
  const size_t d = static_cast<size_t>(kModuleHeaderLength) + readLE16(image + 38);
  uint32_t start = 0, end = 0;
  if (!view.u16(d + kDataLiteralStart, &start) || !view.u16(d + kDataLiteralEnd, &end)) return 0;
  // Both fields are raw u16 values, and the difference is taken as signed.
  return static_cast<int32_t>(end) - static_cast<int32_t>(start);
}

TextView moduleNameAt(const uint8_t* image, size_t length, int32_t index) {
  const StringTable t = readStringTable(image, length);
  if (index < 0 || index >= t.modules) return {};
  // Entries are indexed by group: a name is C + index, a version C + M + index, and a sibling C +
  // 2M + index.
  return stringAt(image, length, t, t.classes + index, kMaxModuleNameLength);
}

TextView moduleVersionAt(const uint8_t* image, size_t length, int32_t index) {
  const StringTable t = readStringTable(image, length);
  if (index < 0 || index >= t.modules) return {};
  return stringAt(image, length, t, t.classes + t.modules + index, -1);
}

TextView siblingNameAt(const uint8_t* image, size_t length, int32_t index) {
  const StringTable t = readStringTable(image, length);
  if (index < 0 || index >= t.siblings) return {};
  return stringAt(image, length, t, t.classes + 2 * t.modules + index, kMaxModuleNameLength);
}

// ---- Name lists ---------------------------------------------------------

// An empty name is never appended: in a NUL-separated list it would read as
// the end of the list and hide every name after it.
uint32_t collectDependencyNames(const uint8_t* image, size_t length, char* list, uint32_t used,
                                uint32_t size, NameSet* listed) {
  const StringTable t = readStringTable(image, length);
  TextView own;
  size_t ownLength = 0;
  // Entry 0 is the module's own name. Its base is kept only to filter the other entries, and it is
  // never appended itself.
  for (int32_t i = 0; i < t.modules; ++i) {
    const TextView name = stringAt(image, length, t, t.classes + i, kMaxModuleNameLength);
    if (name.data == nullptr) continue;
    const size_t base = baseNameLength(name);
    if (i == 0) {
      own = name;
      ownLength = base;
      continue;
    }
    if (base == 0) continue;
    // When entry 0 is absent, own.data stays nullptr and no name is skipped for matching it.
    if (own.data != nullptr && sameBytes(name.data, base, own.data, ownLength)) continue;
    used = appendNew(list, used, size, name.data, base, listed);
    // Collection stops at the first name that does not fit, so later names are not tried.
    if (used >= size) return used;
  }
  return used;
}

uint32_t collectSiblingNames(const uint8_t* image, size_t length, char* list, uint32_t used,
                             uint32_t size, NameSet* listed) {
  const StringTable t = readStringTable(image, length);
  // Sibling names are compared with the full own name, not its base; with no modules there is
  // nothing to compare against.
  const TextView own =
      t.modules > 0 ? stringAt(image, length, t, t.classes, kMaxModuleNameLength) : TextView{};
  for (int32_t i = 0; i < t.siblings; ++i) {
    const TextView name = stringAt(image, length, t, t.classes + 2 * t.modules + i, kMaxModuleNameLength);
    if (name.data == nullptr || name.length == 0) continue;
    const size_t n = static_cast<size_t>(name.length);
    if (own.data != nullptr && sameBytes(name.data, n, own.data, static_cast<size_t>(own.length))) continue;
    used = appendNew(list, used, size, name.data, n, listed);
    if (used >= size) return used;
  }
  return used;
}

// ---- Sibling archives ---------------------------------------------------

bool isStoredMember(const MemberRecord& record) {
  // A record shorter than the 30-byte fixed part is refused before any field is read, so the reads
  // at offsets 4 to 29 stay inside it.
  return record.size >= kMemberRecordLength && readLE32(record.bytes) == kArchiveMemberSignature &&
         readLE16(record.bytes + 8) == 0;
}

ArchiveMember parseMemberRecord(const MemberRecord& record, int64_t offset) {
  const uint8_t* r = record.bytes;
  ArchiveMember m;
  m.recordOffset = offset;
  m.length = readLE32(r + 22);
  // Example: a record at 0 with u16 fields of 8 and 0 at offsets 26 and 28 puts the data at 38. A
  // u32 of 1000 at offset 18 then gives a next offset of 1038, or 1050 when bit 0x0008 of the u16
  // at offset 6 is set.
  m.dataOffset = offset + kMemberRecordLength + readLE16(r + 26) + readLE16(r + 28);
  m.nextOffset = m.dataOffset + readLE32(r + 18) + ((readLE16(r + 6) & 0x0008) ? 12 : 0);
  return m;
}

namespace {
bool seekExactly(std::FILE* file, int64_t offset) {
  // The seek counts only when the position that ftello reports equals the requested offset.
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 && ftello(file) == offset;
}
}  // namespace

LoaderStatus seekArchiveMember(std::FILE* file, int64_t offset, MemberRecord* record) {
  if (!seekExactly(file, offset)) return LOADER_UNABLE_TO_READ_FILE;
  const size_t got = std::fread(record->bytes, 1, sizeof record->bytes, file);
  // Near the end of the file fewer than 512 bytes arrive; size keeps the real count so that
  // isStoredMember refuses a short record.
  record->size = static_cast<int32_t>(got);
  if (got == 0) return LOADER_UNABLE_TO_READ_FILE;
  if (isStoredMember(*record)) {
    if (!seekExactly(file, parseMemberRecord(*record, offset).dataOffset)) return LOADER_UNABLE_TO_READ_FILE;
  } else {
    // For any other record the file goes back to `offset` and LOADER_OK is still returned; the
    // caller uses isStoredMember to tell the cases apart.
    seekExactly(file, offset);
  }
  return LOADER_OK;
}

bool ArchiveWalker::next(ArchiveMember* member) {
  if (done_) return false;
  MemberRecord record;
  // The first call starts at offset 0; after that, each call starts at the previous member's
  // nextOffset.
  const int64_t offset = started_ ? offset_ : 0;
  if (seekArchiveMember(file_, offset, &record) != LOADER_OK) {
    status_ = LOADER_UNABLE_TO_READ_FILE;
    done_ = true;
    return false;
  }
  // A record that is not a stored member is the normal end, so status_ stays LOADER_OK.
  if (!isStoredMember(record)) {
    done_ = true;
    return false;
  }
  *member = parseMemberRecord(record, offset);
  // Records only move forward, so the walk always ends.
  if (member->nextOffset <= offset) {
    status_ = LOADER_UNABLE_TO_READ_FILE;
    done_ = true;
    return false;
  }
  offset_ = member->nextOffset;
  started_ = true;
  return true;
}

}  // namespace modhaul
