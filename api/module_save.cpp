// loaderSaveModule: copies an installed module's whole sibling set from the
// handheld into one local file, the bare image for a set of one, a sibling
// archive otherwise. The archive is written as it is built (one module
// image in memory at a time) into a file that replaces the target only
// when it is complete.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "api/exchange.h"
#include "api/guard.h"
#include "api/module_ops.h"
#include "api/session.h"
#include "api/transfer.h"
#include "base/plain_name.h"
#include "base/replacing_file.h"
#include "base/wire.h"
#include "files/archive_writer.h"
#include "files/module_file.h"

namespace modhaul {
namespace {

constexpr int32_t kMaxSiblings = 256;

// Asks for module `handle` (kCmdSaveModule) and downloads its image.
LoaderStatus downloadModule(LoaderDriver& link, uint16_t handle, ProgressCallback progress,
                            ModuleImage* image) {
  const HandlePayload payload(handle);
  Packet reply;
  LoaderStatus status = exchangeOn(link, kCmdSaveModule, 0, payload.bytes, sizeof payload.bytes, reply);
  if (status != LOADER_OK) return status;
  if (reply.header.length < 4) return kMalformedReply;
  const uint32_t size = readBE32(reply.payload);
  if (size > kMaxDownloadSize) return LOADER_OUT_OF_MEMORY;
  auto* buffer = static_cast<uint8_t*>(std::calloc(size + 1, 1));
  if (buffer == nullptr) return LOADER_OUT_OF_MEMORY;
  ModuleImage received(buffer, static_cast<int32_t>(size));
  status = downloadToBuffer(link, buffer, size,
                            DownloadReport{DownloadProgress::kCancellable, progress, static_cast<int32_t>(size)});
  if (status != LOADER_OK) return status;
  *image = std::move(received);
  return LOADER_OK;
}

std::string outputFileName(const char* fileName) {
  std::string name(fileName);
  const char suffix[] = ".cod";
  if (name.size() < 4 || name.compare(name.size() - 4, 4, suffix) != 0) name += suffix;
  return name;
}

}  // namespace

LoaderStatus saveModule(int32_t handle, const char* fileName, ProgressCallback progress) {
  LoaderDriver* link = sessionLink();
  if (link == nullptr) return LOADER_NOT_CONNECTED;  // before the arguments: they are not touched
  if (fileName == nullptr) return LOADER_INVALID_PARAMETER;
  uint16_t handles[kMaxSiblings];
  int32_t count = 0;
  LoaderStatus status = getModuleSiblingHandles(handle, handles, kMaxSiblings, &count);
  if (status != LOADER_OK) return status;
  if (count == 0) return LOADER_OUT_OF_MEMORY;
  link->prepare();

  // The file is opened once the first image has arrived (a failed download
  // keeps its own status) and replaces the target only when complete.
  ReplacingFile out;
  std::optional<ArchiveStream> archive;
  for (int32_t i = 0; i < count; ++i) {
    ModuleImage image;
    status = downloadModule(*link, handles[i], progress, &image);
    if (status != LOADER_OK) return status;
    std::string memberName;
    if (count > 1) {
      // Each member is named after the module it holds: a path that unzip
      // and similar tools create, so it must name a plain file.
      const TextView name = moduleNameAt(image.data(), static_cast<size_t>(image.length()), 0);
      if (name.data == nullptr || !isPlainModuleName(name.data, static_cast<size_t>(name.length))) {
        return LOADER_INVALID_HANDLE;
      }
      memberName.assign(name.data, static_cast<size_t>(name.length)).append(".cod");
    }
    if (i == 0) {
      if (!out.open(outputFileName(fileName))) return LOADER_UNABLE_TO_OPEN_FILE;
      if (count > 1) archive.emplace(out.file());
    }
    if (count == 1) {
      if (!out.write(image.data(), static_cast<size_t>(image.length()))) return LOADER_SHORT_WRITE;
      break;
    }
    const int32_t added = archive->addMember(memberName.c_str(), image.data(), image.length());
    if (added == kArchiveWriteFailed) return LOADER_SHORT_WRITE;
    if (added < 0) return LOADER_OUT_OF_MEMORY;
  }
  if (count > 1 && !archive->finish()) return LOADER_SHORT_WRITE;
  return out.commit() ? LOADER_OK : LOADER_SHORT_WRITE;
}

}  // namespace modhaul

using namespace modhaul;

extern "C" LoaderStatus loaderSaveModule(int32_t handle, const char* fileName, ProgressCallback progress) {
  return sessionGuarded([&] { return saveModule(handle, fileName, progress); });
}
