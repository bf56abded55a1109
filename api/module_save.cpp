// loaderSaveModule: copies an installed module's whole sibling set from the
// handheld into one local file, the bare image for a set of one, a sibling
// archive otherwise.
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/exchange.h"
#include "api/guard.h"
#include "files/replacing_file.h"
#include "api/session.h"
#include "api/transfer.h"
#include "files/archive_writer.h"
#include "files/module_file.h"
#include "base/wire.h"

namespace modhaul {
namespace {

constexpr int32_t kMaxSiblings = 256;

// The process-wide archive writer holds the members of one save; whatever
// ends the save early drops them so that the next save starts empty.
class ArchiveInProgress {
 public:
  ~ArchiveInProgress() {
    if (!finished_) archiveDiscard();
  }
  uint8_t* finish(int32_t* length) {
    uint8_t* archive = archiveFinish(length);
    finished_ = archive != nullptr;
    return archive;
  }

 private:
  bool finished_ = false;
};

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

LoaderStatus saveModule(int32_t handle, const char* fileName, ProgressCallback progress) {
  if (fileName == nullptr) return LOADER_INVALID_PARAMETER;
  LoaderDriver* link = sessionLink();
  if (link == nullptr) return LOADER_NOT_CONNECTED;
  uint16_t handles[kMaxSiblings];
  int32_t count = 0;
  LoaderStatus status = loaderGetModuleSiblingHandles(handle, handles, kMaxSiblings, &count);
  if (status != LOADER_OK) return status;
  if (count == 0) return LOADER_OUT_OF_MEMORY;
  link->prepare();

  ArchiveInProgress archive;
  ModuleImage contents;
  for (int32_t i = 0; i < count; ++i) {
    ModuleImage image;
    status = downloadModule(*link, handles[i], progress, &image);
    if (status != LOADER_OK) return status;
    if (count == 1) {
      contents = std::move(image);
      break;
    }
    // Each member is named after the module it holds.
    const TextView name = moduleNameAt(image.data(), static_cast<size_t>(image.length()), 0);
    if (name.data == nullptr) return LOADER_INVALID_HANDLE;
    const std::string memberName = std::string(name.data, static_cast<size_t>(name.length)) + ".cod";
    if (archiveAddMember(memberName.c_str(), image.data(), image.length()) < 0) return LOADER_OUT_OF_MEMORY;
  }
  if (count > 1) {
    int32_t length = 0;
    uint8_t* bytes = archive.finish(&length);
    if (bytes == nullptr) return LOADER_OUT_OF_MEMORY;
    contents = ModuleImage(bytes, length);
  }

  ReplacingFile out;
  if (!out.open(outputFileName(fileName))) return LOADER_UNABLE_TO_OPEN_FILE;
  if (!out.write(contents.data(), static_cast<size_t>(contents.length())) || !out.commit()) {
    return LOADER_SHORT_WRITE;
  }
  return LOADER_OK;
}

}  // namespace
}  // namespace modhaul

using namespace modhaul;

extern "C" LoaderStatus loaderSaveModule(int32_t handle, const char* fileName, ProgressCallback progress) {
  return guarded([&] { return saveModule(handle, fileName, progress); });
}
