// The exported queries on local module files: file information, dependency
// and sibling name lists, archive member records and module hashes.
#include <algorithm>
#include <cstring>

#include "api/guard.h"
#include "api/modhaul.h"
#include "files/module_file.h"

namespace modhaul {
namespace {

// Saturates a 64-bit value into the 32-bit fields of the result records instead of letting it
// wrap. For example, a size of 3,000,000,000 is reported as 2147483647, and anything below
// INT32_MIN is reported as INT32_MIN.
int32_t clampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Running sums of the size fields over the modules of a file.
struct ModuleSums {
  // The sums are 64-bit so that adding many archive members cannot overflow before fillFileInfo
  // clamps each one.
  int64_t codeSize = 0;
  int64_t dataSize = 0;
  int64_t literalDataSize = 0;
  int64_t classCount = 0;

  void add(const ModuleImage& image) {
    const size_t n = static_cast<size_t>(image.length());
    // The code size counts the module header as well as the code section; the tests expect 44 + 24
    // for a module with 24 code bytes.
    codeSize += kModuleHeaderLength + moduleCodeSize(image.data());
    dataSize += moduleDataSize(image.data());
    // The modhaul:: qualifier is needed because the member fields literalDataSize and classCount
    // hide the free functions of the same names inside this struct.
    literalDataSize += modhaul::literalDataSize(image.data(), n);
    classCount += modhaul::classCount(image.data(), n);
  }
};

// The size and the sums cover every counted member, while the creation time, flags, name and
// version come only from `first`.
void fillFileInfo(FileInfo* info, int64_t size, const ModuleImage& first, const ModuleSums& sums) {
  const size_t n = static_cast<size_t>(first.length());
  info->size = clampToInt32(size);
  info->created = moduleCreationTime(first.data());
  // Zeroing the whole field first makes the copied text NUL-terminated. A name that does not fit
  // leaves the field empty rather than cut short.
  std::memset(info->name, 0, sizeof info->name);
  const TextView name = moduleNameAt(first.data(), n, 0);
  // The strict `<` keeps one byte for the NUL. With a 128-byte field, a 127-byte name is copied
  // and a 128-byte name leaves the field all zeros, as LongNamesAndVersionsLeaveTheFieldEmpty
  // expects.
  if (name.data != nullptr && name.length < static_cast<int32_t>(sizeof info->name)) {
    std::memcpy(info->name, name.data, static_cast<size_t>(name.length));
  }
  std::memset(info->version, 0, sizeof info->version);
  const TextView version = moduleVersionAt(first.data(), n, 0);
  if (version.data != nullptr && version.length < static_cast<int32_t>(sizeof info->version)) {
    std::memcpy(info->version, version.data, static_cast<size_t>(version.length));
  }
  info->flags = moduleFlags(first.data());
  info->codeSize = clampToInt32(sums.codeSize);
  info->dataSize = clampToInt32(sums.dataSize);
  info->literalDataSize = clampToInt32(sums.literalDataSize);
  info->classCount = clampToInt32(sums.classCount);
}

using Collector = uint32_t (*)(const uint8_t*, size_t, char*, uint32_t, uint32_t, NameSet*);

// The name list of every module in the file, built by `collect`.
LoaderStatus collectNameList(const char* path, char* buffer, uint32_t bufferSize, Collector collect) {
  // A null buffer is accepted only with size 0, and that call then ends in
  // LOADER_BUFFER_TOO_SMALL, because no room is left for the closing NUL.
  if (buffer == nullptr && bufferSize > 0) return LOADER_INVALID_PARAMETER;
  CodFile file;
  int64_t length = 0;
  // Unlike openForQuery, this passes openCodFile's own status through unchanged.
  LoaderStatus status = openCodFile(path, &file, &length);
  if (status != LOADER_OK) return status;
  CodKind kind;
  if ((status = readCodKind(file.get(), &kind)) != LOADER_OK) return status;

  uint32_t used = 0;
  // One NameSet serves every member, so a name that several members list appears in the result
  // only once. Each call to the collector returns the new end of the list.
  NameSet listed;  // the entries of buffer[0, used)
  ModuleImage image;
  if (kind == CodKind::kPlain) {
    if ((status = readModuleImage(file.get(), length, &image)) != LOADER_OK) return status;
    used = collect(image.data(), static_cast<size_t>(image.length()), buffer, used, bufferSize, &listed);
  } else if (kind == CodKind::kArchive) {
    ArchiveWalker walk(file.get());
    ArchiveMember member;
    // A full list stops the walk (an empty buffer is never "filled", so its
    // members are still read and checked before the list is found too small).
    while (!(bufferSize > 0 && used >= bufferSize) && walk.next(&member)) {
      if ((status = readModuleImage(file.get(), member.length, &image)) != LOADER_OK) return status;
      used = collect(image.data(), static_cast<size_t>(image.length()), buffer, used, bufferSize, &listed);
    }
    // The walk reports a broken archive only through status(), so this check must follow the loop.
    // It also covers the case where the loop stopped because the list was full.
    if (walk.status() != LOADER_OK) return walk.status();
  } else {
    return LOADER_INVALID_CODE_FILE;
  }
  // The NUL needs buffer[used] to exist. For "lib\0my\0", used is 7: a bufferSize of 8 succeeds
  // and 7 fails. With a bufferSize of 0, even an empty list is too small.
  if (used >= bufferSize) return LOADER_BUFFER_TOO_SMALL;
  buffer[used] = '\0';
  return LOADER_OK;
}

// Opens the file and reads its kind, reporting every open failure as
// LOADER_UNABLE_TO_OPEN_FILE.
LoaderStatus openForQuery(const char* path, CodFile* file, int64_t* length, CodKind* kind) {
  // Every open failure is reported as LOADER_UNABLE_TO_OPEN_FILE, including a rejection that
  // getFileInfo would pass through with its own status. The status of readCodKind is passed
  // through unchanged.
  if (openCodFile(path, file, length) != LOADER_OK) return LOADER_UNABLE_TO_OPEN_FILE;
  return readCodKind(file->get(), kind);
}

}  // namespace
}  // namespace modhaul

using namespace modhaul;

namespace {

// For an archive, size is the sum of the member lengths, not the length of the archive file.
LoaderStatus getFileInfo(const char* path, FileInfo* info) {
  if (info == nullptr) return LOADER_INVALID_PARAMETER;
  CodFile file;
  int64_t length = 0;
  LoaderStatus status = openCodFile(path, &file, &length);
  if (status != LOADER_OK) return status;
  CodKind kind;
  if ((status = readCodKind(file.get(), &kind)) != LOADER_OK) return status;

  ModuleImage first;
  ModuleSums sums;
  int64_t size = 0;
  if (kind == CodKind::kPlain) {
    if ((status = readModuleImage(file.get(), length, &first)) != LOADER_OK) return status;
    size = length;
    sums.add(first);
  } else if (kind == CodKind::kArchive) {
    ArchiveWalker walk(file.get());
    ArchiveMember member;
    while (walk.next(&member)) {
      size += member.length;
      ModuleImage image;
      status = readModuleImage(file.get(), member.length, &image);
      // `first` stays empty until a member has been read as a module, so this branch only judges
      // the first stored member. A failure there ends the query.
      if (first.empty()) {
        // The first stored member names the file and must be a module.
        if (status != LOADER_OK) return status;
        sums.add(image);
        first = std::move(image);
      } else if (status == LOADER_OK) {
        sums.add(image);  // later members that are no modules only count in size
      }
    }
    if (walk.status() != LOADER_OK) return walk.status();
    // No stored member at all (e.g. a compressed first member): nothing to
    // describe, reported as loading such an archive is.
    if (first.empty()) return LOADER_ARCHIVE_NOT_LOADABLE;
  } else {
    return LOADER_INVALID_CODE_FILE;
  }
  fillFileInfo(info, size, first, sums);
  return LOADER_OK;
}

LoaderStatus checkSibling(const char* path, unsigned char* isSibling) {
  if (isSibling == nullptr) return LOADER_INVALID_PARAMETER;
  CodFile file;
  int64_t length = 0;
  CodKind kind;
  const LoaderStatus status = openForQuery(path, &file, &length, &kind);
  if (status != LOADER_OK) return status;
  if (kind == CodKind::kNeither) return LOADER_INVALID_CODE_FILE;
  *isSibling = kind == CodKind::kArchive ? 1 : 0;
  return LOADER_OK;
}

LoaderStatus getNumSiblings(const char* path, int32_t* count) {
  if (count == nullptr) return LOADER_INVALID_PARAMETER;
  CodFile file;
  int64_t length = 0;
  if (openCodFile(path, &file, &length) != LOADER_OK) return LOADER_UNABLE_TO_OPEN_FILE;
  *count = 0;
  CodKind kind;
  const LoaderStatus status = readCodKind(file.get(), &kind);
  if (status != LOADER_OK) return status;
  if (kind == CodKind::kPlain) return LOADER_NOT_SIBLING;
  if (kind == CodKind::kNeither) return LOADER_INVALID_CODE_FILE;
  ArchiveWalker walk(file.get());
  ArchiveMember member;
  while (walk.next(&member)) ++*count;
  // If the walk fails, *count keeps the members seen before the failure; an archive with no
  // central directory reports 2 along with its error status.
  return walk.status();
}

LoaderStatus getAllSiblingInfo(const char* path, SiblingInfo* infos, int32_t capacity) {
  if (infos == nullptr && capacity > 0) return LOADER_INVALID_PARAMETER;
  CodFile file;
  int64_t length = 0;
  CodKind kind;
  LoaderStatus status = openForQuery(path, &file, &length, &kind);
  if (status != LOADER_OK) return status;
  if (kind == CodKind::kPlain) return LOADER_NOT_SIBLING;
  if (kind == CodKind::kNeither) return LOADER_INVALID_CODE_FILE;

  ArchiveWalker walk(file.get());
  ArchiveMember member;
  for (int32_t i = 0; walk.next(&member); ++i) {
    // The capacity is only checked when one more member exists. A capacity equal to the member
    // count therefore returns the walk's status, while a smaller one keeps the records already
    // filled.
    if (i >= capacity) return LOADER_OUT_OF_MEMORY;  // the array is too small
    SiblingInfo& record = infos[i];
    // The length and offset are stored before the member is read, so a read or hash failure
    // returns with this record only partly filled.
    record.length = static_cast<int32_t>(member.length);
    record.offset = clampToInt32(member.dataOffset);
    ModuleImage image;
    if ((status = readModuleImage(file.get(), member.length, &image)) != LOADER_OK) return status;
    status = moduleImageHash(image.data(), static_cast<size_t>(image.length()), record.hash);
    if (status != LOADER_OK) return status;
  }
  return walk.status();
}

LoaderStatus getModuleHash(const char* path, unsigned char* hash) {
  if (hash == nullptr) return LOADER_INVALID_PARAMETER;
  CodFile file;
  int64_t length = 0;
  CodKind kind;
  LoaderStatus status = openForQuery(path, &file, &length, &kind);
  if (status != LOADER_OK) return status;
  if (kind == CodKind::kArchive) return LOADER_NOT_NON_SIBLING;
  if (kind == CodKind::kNeither) return LOADER_INVALID_CODE_FILE;
  ModuleImage image;
  // The whole file is read as one image, and moduleImageHash decides which bytes are hashed; the
  // tests show that trailing bytes do not change the result.
  if ((status = readModuleImage(file.get(), length, &image)) != LOADER_OK) return status;
  return moduleImageHash(image.data(), static_cast<size_t>(image.length()), hash);
}

}  // namespace

// Each export is a single call through guarded(), the shape that export_list_test checks for every
// exported body.
extern "C" LoaderStatus loaderGetFileInfo(const char* path, FileInfo* info) {
  return guarded([&] { return getFileInfo(path, info); });
}

// The dependency and sibling lists share one builder and differ only in the collector function
// passed to it.
extern "C" LoaderStatus loaderGetFileDependencies(const char* path, char* buffer, uint32_t bufferSize) {
  return guarded([&] { return collectNameList(path, buffer, bufferSize, collectDependencyNames); });
}

extern "C" LoaderStatus loaderGetFileSiblings(const char* path, char* buffer, uint32_t bufferSize) {
  return guarded([&] { return collectNameList(path, buffer, bufferSize, collectSiblingNames); });
}

extern "C" LoaderStatus loaderIsSibling(const char* path, unsigned char* isSibling) {
  return guarded([&] { return checkSibling(path, isSibling); });
}

extern "C" LoaderStatus loaderGetNumSiblings(const char* path, int32_t* count) {
  return guarded([&] { return getNumSiblings(path, count); });
}

extern "C" LoaderStatus loaderGetAllSiblingInfo(const char* path, SiblingInfo* infos, int32_t capacity) {
  return guarded([&] { return getAllSiblingInfo(path, infos, capacity); });
}

extern "C" LoaderStatus loaderGetModuleHash(const char* path, unsigned char* hash) {
  return guarded([&] { return getModuleHash(path, hash); });
}
