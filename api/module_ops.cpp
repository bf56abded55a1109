// Operations on the modules installed on the handheld: handle lists, lookup
// by name, information, dependencies, deletion and loading module files.
#include "api/module_ops.h"

#include <cstring>
#include <string>
#include <string_view>

#include "api/exchange.h"
#include "api/guard.h"
#include "api/session.h"
#include "api/transfer.h"
#include "files/module_file.h"
#include "base/wire.h"

namespace modhaul {
namespace {

// Fills the first five fields of `info` from a module information reply.
// Every length is checked against what arrived: a reply that ends early,
// or a name or version too long for its field, gives kMalformedReply.
LoaderStatus readModuleInfo(const uint8_t* p, uint32_t n, FileInfo* info) {
  if (n < 8) return kMalformedReply;
  info->size = readBE16(p);
  info->created = readBE32(p + 2);
  const uint32_t nameLength = readBE16(p + 6);
  if (nameLength >= sizeof info->name || 8 + nameLength + 2 > n) return kMalformedReply;
  std::memcpy(info->name, p + 8, nameLength);
  info->name[nameLength] = '\0';
  const uint32_t versionLength = readBE16(p + 8 + nameLength);
  if (versionLength >= sizeof info->version || 10 + nameLength + versionLength > n) return kMalformedReply;
  std::memcpy(info->version, p + 10 + nameLength, versionLength);
  info->version[versionLength] = '\0';

  uint32_t at = 10 + nameLength + versionLength;
  if (at >= n) return LOADER_OK;
  if (at + 4 > n) return kMalformedReply;
  info->size = static_cast<int32_t>(readBE32(p + at));
  at += 4;
  if (at >= n) return LOADER_OK;
  if (at + 1 == n) {
    info->flags = p[at] != 0 ? 2 : 0;
    return LOADER_OK;
  }
  if (at + 4 > n) return kMalformedReply;
  info->flags = static_cast<int32_t>(readBE32(p + at));
  return LOADER_OK;
}

// Walks the module images of a module file in file order: a plain module
// file's image, or each member of a sibling archive that holds a valid module
// image (the others are skipped, as a load skips them). `visit(image, length,
// total)` gets each, with the length that progress counts against (the
// whole file's for an archive), and returns false to end the walk there (its
// caller keeps the reason). Otherwise the file's failure: 8, 9, 10 as
// openCodFile and readModuleImage give them, LOADER_ARCHIVE_NOT_LOADABLE for
// an archive without a valid member. *kind tells what the file was.
template <typename Visit>
LoaderStatus walkModuleImages(const char* fileName, CodKind* kind, Visit visit) {
  CodFile file;
  int64_t length = 0;
  LoaderStatus status = openCodFile(fileName, &file, &length);
  if (status != LOADER_OK) return status;
  status = readCodKind(file.get(), kind);
  if (status != LOADER_OK) return status;
  switch (*kind) {
    case CodKind::kPlain: {
      ModuleImage image;
      status = readModuleImage(file.get(), length, &image);
      if (status != LOADER_OK) return status;
      visit(image.data(), image.length(), image.length());
      return LOADER_OK;
    }
    case CodKind::kArchive: {
      ArchiveWalker walk(file.get());
      ArchiveMember member;
      int32_t members = 0;
      while (walk.next(&member)) {
        ModuleImage image;
        if (readModuleImage(file.get(), member.length, &image) != LOADER_OK) continue;
        ++members;
        if (!visit(image.data(), image.length(), static_cast<int32_t>(length))) return LOADER_OK;
      }
      if (walk.status() != LOADER_OK) return walk.status();
      return members == 0 ? LOADER_ARCHIVE_NOT_LOADABLE : LOADER_OK;
    }
    case CodKind::kNeither:
      break;
  }
  return LOADER_INVALID_CODE_FILE;
}

LoaderStatus loadModuleFile(const char* fileName, bool extraFlag, ProgressCallback progress) {
  LoaderStatus sent = LOADER_OK;
  int32_t loaded = 0;
  CodKind kind = CodKind::kNeither;
  const LoaderStatus status =
      walkModuleImages(fileName, &kind, [&](const uint8_t* image, int32_t length, int32_t total) {
        sent = sendModuleImage(image, static_cast<uint32_t>(length), total, loaded, extraFlag, progress);
        loaded += length;
        return sent == LOADER_OK;
      });
  if (status != LOADER_OK) return status;
  if (sent != LOADER_OK) return sent;
  if (kind == CodKind::kArchive && progress != nullptr) progress(loaded, loaded);
  return LOADER_OK;
}

}  // namespace

LoaderStatus requestHandleList(uint8_t code, const uint8_t* payload, uint16_t length, uint16_t* handles,
                               int32_t capacity, int32_t* count) {
  // The link first: a disconnected call gives 1 whatever its arguments.
  LoaderDriver* link = sessionLink();
  if (link == nullptr) return LOADER_NOT_CONNECTED;
  if (count == nullptr || (handles == nullptr && capacity > 0)) return LOADER_INVALID_PARAMETER;
  link->prepare();
  link->sendPacket(PacketHeader{code, 0, length}, payload);
  return readHandleList(*link, handles, capacity, count);
}

LoaderStatus handleByName(const char* name, uint8_t code, uint16_t* handle) {
  LoaderDriver* link = sessionLink();
  if (link == nullptr) return LOADER_NOT_CONNECTED;
  if (name == nullptr || handle == nullptr) return LOADER_INVALID_PARAMETER;
  link->prepare();
  const size_t length = std::strlen(name);
  if (length == 0 || length > static_cast<size_t>(kMaxPayload)) return LOADER_INVALID_HANDLE;
  Packet reply;
  LoaderStatus status = exchangeOn(*link, code, 0, reinterpret_cast<const uint8_t*>(name),
                                   static_cast<uint16_t>(length), reply);
  if (status != LOADER_OK) return status;
  if (reply.header.length < 2) return kMalformedReply;
  *handle = readBE16(reply.payload);
  return LOADER_OK;
}

LoaderStatus sendModuleImage(const uint8_t* image, uint32_t length, int32_t total, int32_t offset,
                             bool extraFlag, ProgressCallback progress) {
  LoaderDriver* link = sessionLink();
  if (link == nullptr) return LOADER_NOT_CONNECTED;
  uint8_t payload[4];
  writeBE32(payload, length);
  UploadReport report{progress, total, offset, /*countPiece=*/true};
  return upload(*link, sessionLoadCommand(), extraFlag ? 17 : 1, payload, sizeof payload, image, length,
                report);
}

}  // namespace modhaul

using namespace modhaul;

namespace modhaul {

LoaderStatus getModuleSiblingHandles(int32_t handle, uint16_t* handles, int32_t capacity, int32_t* count) {
  const HandlePayload payload(handle);
  return requestHandleList(kCmdGetModuleSiblingHandles, payload.bytes, sizeof payload.bytes, handles, capacity,
                           count);
}

LoaderStatus getModuleHandle(char* moduleName, uint16_t* handle) {
  if (moduleName == nullptr) return LOADER_INVALID_PARAMETER;
  char* dot = std::strrchr(moduleName, '.');
  if (dot != nullptr && std::strcmp(dot, ".cod") == 0) *dot = '\0';
  return handleByName(moduleName, kCmdGetModuleHandleByName, handle);
}

LoaderStatus getModuleInfo(int32_t handle, FileInfo* info, int32_t topLevel) {
  if (info == nullptr) return LOADER_INVALID_PARAMETER;
  *info = FileInfo{};
  const HandlePayload payload(handle);
  Packet reply;
  const uint8_t code = (topLevel & 0xFF) != 0 ? kCmdGetModuleInfo : kCmdGetSiblingModuleInfo;
  LoaderStatus status = exchange(code, payload.bytes, sizeof payload.bytes, reply);
  if (status != LOADER_OK) return status;
  return readModuleInfo(reply.payload, reply.header.length, info);
}

// Whether the module in `image` is installed as the image has it: a module
// of its name with the same version, creation time and size. A handheld
// keeps no digest of its modules, so these are what can be compared without
// fetching the module.
LoaderStatus isImageInstalled(const uint8_t* image, int32_t length, bool* installed) {
  *installed = false;
  const TextView name = moduleNameAt(image, static_cast<size_t>(length), 0);
  if (name.data == nullptr) return LOADER_OK;
  const std::string nameText(name.data, strnlen(name.data, static_cast<size_t>(name.length)));
  uint16_t handle = 0;
  LoaderStatus status = handleByName(nameText.c_str(), kCmdGetModuleHandleByName, &handle);
  if (status == LOADER_INVALID_HANDLE) return LOADER_OK;  // no module of that name
  if (status != LOADER_OK) return status;
  FileInfo info;
  status = getModuleInfo(handle, &info, 0);  // the module alone, not its sibling set
  if (status != LOADER_OK) return status;
  const TextView version = moduleVersionAt(image, static_cast<size_t>(length), 0);
  const std::string_view versionText =
      version.data == nullptr ? std::string_view() : std::string_view(version.data, static_cast<size_t>(version.length));
  *installed = nameText == info.name && versionText == info.version && info.size == length &&
               info.created == moduleCreationTime(image);
  return LOADER_OK;
}

LoaderStatus isFileInstalled(const char* fileName, int32_t* installed) {
  if (sessionLink() == nullptr) return LOADER_NOT_CONNECTED;
  if (fileName == nullptr || installed == nullptr) return LOADER_INVALID_PARAMETER;
  *installed = 0;
  LoaderStatus asked = LOADER_OK;
  bool same = true;
  CodKind kind = CodKind::kNeither;
  const LoaderStatus status = walkModuleImages(fileName, &kind, [&](const uint8_t* image, int32_t length, int32_t) {
    asked = isImageInstalled(image, length, &same);
    return asked == LOADER_OK && same;
  });
  if (status != LOADER_OK) return status;
  if (asked != LOADER_OK) return asked;
  *installed = same ? 1 : 0;
  return LOADER_OK;
}

LoaderStatus getModuleDependencies(int32_t handle, char* buffer, uint32_t bufferSize) {
  if (sessionLink() == nullptr) return LOADER_NOT_CONNECTED;  // before the arguments: they are not touched
  if (buffer == nullptr && bufferSize > 0) return LOADER_INVALID_PARAMETER;
  const HandlePayload payload(handle);
  Packet reply;
  LoaderStatus status = exchange(kCmdGetModuleDependencies, payload.bytes, sizeof payload.bytes, reply);
  if (status != LOADER_OK) return status;
  return copyReplyText(reply, buffer, bufferSize);
}

LoaderStatus deleteModule(int32_t handle, int32_t force) {
  const HandlePayload payload(handle);
  return simpleRequest((force & 0xFF) != 0 ? kCmdForceDeleteModule : kCmdDeleteModule, payload.bytes,
                       sizeof payload.bytes);
}

LoaderStatus loadModule(const char* fileName, int32_t extraFlag, ProgressCallback progress) {
  if (fileName == nullptr) return LOADER_INVALID_PARAMETER;
  return loadModuleFile(fileName, (extraFlag & 0xFF) != 0, progress);
}

}  // namespace modhaul

extern "C" LoaderStatus loaderGetModuleHandles(uint16_t* handles, int32_t capacity, int32_t* count) {
  return sessionGuarded([&] { return requestHandleList(kCmdGetModuleHandles, nullptr, 0, handles, capacity, count); });
}

extern "C" LoaderStatus loaderGetModuleSiblingHandles(int32_t handle, uint16_t* handles, int32_t capacity,
                                                      int32_t* count) {
  return sessionGuarded([&] { return getModuleSiblingHandles(handle, handles, capacity, count); });
}

extern "C" LoaderStatus loaderGetModuleHandle(char* moduleName, uint16_t* handle) {
  return sessionGuarded([&] { return getModuleHandle(moduleName, handle); });
}

extern "C" LoaderStatus loaderGetModuleInfo(int32_t handle, FileInfo* info, int32_t topLevel) {
  return sessionGuarded([&] { return getModuleInfo(handle, info, topLevel); });
}

extern "C" LoaderStatus loaderGetModuleDependencies(int32_t handle, char* buffer, uint32_t bufferSize) {
  return sessionGuarded([&] { return getModuleDependencies(handle, buffer, bufferSize); });
}

extern "C" LoaderStatus loaderIsFileInstalled(const char* fileName, int32_t* installed) {
  return sessionGuarded([&] { return isFileInstalled(fileName, installed); });
}

extern "C" LoaderStatus loaderDeleteModule(int32_t handle, int32_t force) {
  return sessionGuarded([&] { return deleteModule(handle, force); });
}

extern "C" LoaderStatus loaderDeleteAllModules(void) {
  return sessionGuarded([] { return simpleRequest(kCmdDeleteAllModules); });
}

extern "C" LoaderStatus loaderLoadModule(const char* fileName, int32_t extraFlag, ProgressCallback progress) {
  return sessionGuarded([&] { return loadModule(fileName, extraFlag, progress); });
}
