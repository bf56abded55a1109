// The diagnostic downloads (screen contents, NV store, VM dump file) and
// the OTASL stream upload.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "api/exchange.h"
#include "api/guard.h"
#include "base/replacing_file.h"
#include "api/session.h"
#include "api/transfer.h"
#include "files/module_file.h"
#include "base/wire.h"

namespace modhaul {
namespace {

// The value a screen name stands for, or -1 for an unknown name.
int32_t screenValue(const char* name) {
  // The position in this table is the value sent, and strcasecmp ignores case: "PRIMARY" gives 1,
  // "Auxiliary" 2, "secondary" -1.
  static const char* const names[] = {"active", "primary", "auxiliary"};
  for (int32_t i = 0; i < 3; ++i) {
    if (strcasecmp(name, names[i]) == 0) return i;
  }
  return -1;
}

// Applies the fix-up record that starts `fromEnd` bytes before the end of
// the dump: the 4 bytes at its target offset must still be zero and take
// its value.
bool applyFixup(std::FILE* file, long fromEnd) {
  // A record is an 8-byte tag, a 4-byte big-endian target offset from the start of the file, and
  // the 4-byte value to store there.
  uint8_t record[16];
  // Fewer than 16 bytes available at that position fails the fix-up.
  if (std::fseek(file, -fromEnd, SEEK_END) != 0 || std::fread(record, 1, 16, file) != 16) return false;
  static const uint8_t tag[8] = {'F', 'X', 'U', 'P', 0, 0, 0, 8};
  if (std::memcmp(record, tag, sizeof tag) != 0) return false;
  const long target = static_cast<long>(readBE32(record + 8));
  uint8_t placeholder[4];
  if (std::fseek(file, target, SEEK_SET) != 0 || std::fread(placeholder, 1, 4, file) != 4) return false;
  static const uint8_t zero[4] = {0, 0, 0, 0};
  // A target that is not still zero makes the fix-up fail instead of overwriting what is there.
  if (std::memcmp(placeholder, zero, 4) != 0) return false;
  // The second seek is needed anyway: C stdio requires a positioning call between a read and a
  // write on the same stream.
  return std::fseek(file, target, SEEK_SET) == 0 && std::fwrite(record + 12, 1, 4, file) == 4;
}

// A dump that ends with the "NULL" end mark carries two fix-ups before it.
bool applyDumpTrailer(std::FILE* file) {
  uint8_t end[8];
  // A file shorter than 8 bytes fails the seek and so fails the trailer.
  if (std::fseek(file, -8, SEEK_END) != 0 || std::fread(end, 1, 8, file) != 8) return false;
  static const uint8_t endMark[8] = {'N', 'U', 'L', 'L', 0, 0, 0, 0};
  // Without the end mark there is nothing to fix, and the dump is kept as it arrived.
  if (std::memcmp(end, endMark, sizeof endMark) != 0) return true;
  // The 16-byte records sit back to back before the 8-byte mark: the one 24 bytes from the end
  // ends at the mark, the one 40 from the end ends where the other begins. If the first fails, the
  // second is not tried.
  return applyFixup(file, 24) && applyFixup(file, 40);
}

LoaderStatus javaDump(const char* fileName) {
  if (sessionLink() == nullptr) return LOADER_NOT_CONNECTED;  // before the arguments: they are not touched
  if (fileName == nullptr) return LOADER_INVALID_PARAMETER;
  // The dump is assembled beside the target and replaces it only when it is
  // complete and fixed up.
  ReplacingFile out;
  // The target is opened before any request, so a bad path fails without asking the handheld for
  // anything.
  if (!out.open(fileName)) return LOADER_UNABLE_TO_OPEN_FILE;
  Packet reply;
  LoaderDriver* link = nullptr;
  // exchange also hands back the link, which the download that follows reads from.
  LoaderStatus status = exchange(kCmdJavaDump, nullptr, 0, reply, &link);
  if (status != LOADER_OK) return status;
  status = downloadToFile(*link, out.file());
  if (status != LOADER_OK) return status;
  // Every earlier return leaves the replacement uncommitted; a failed trailer or commit is
  // reported as LOADER_UNABLE_TO_READ_FILE.
  if (!applyDumpTrailer(out.file()) || !out.commit()) return LOADER_UNABLE_TO_READ_FILE;
  return LOADER_OK;
}

LoaderStatus loadStream(const char* streamName, const char* fileName, const char* streamInfo,
                        ProgressCallback progress) {
  // Unlike the other calls here, this one reads the file before checking the link, so a
  // disconnected call still opens it and gives LOADER_NOT_CONNECTED only afterwards.
  if (streamName == nullptr || fileName == nullptr || streamInfo == nullptr) return LOADER_INVALID_PARAMETER;
  CodFile file;
  int64_t length = 0;
  LoaderStatus status = openCodFile(fileName, &file, &length);
  if (status != LOADER_OK) return status;
  // One byte more than the file, so an empty file still gets an allocation and is not mistaken for
  // a lack of memory.
  std::unique_ptr<uint8_t, FreeDeleter> data(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length) + 1)));
  if (data == nullptr) return LOADER_OUT_OF_MEMORY;
  if (std::fread(data.get(), 1, static_cast<size_t>(length), file.get()) != static_cast<size_t>(length)) {
    return LOADER_UNABLE_TO_READ_FILE;
  }
  // The file is closed before the upload; its whole contents are now in data.
  file.reset();

  LoaderDriver* link = sessionLink();
  if (link == nullptr) return LOADER_NOT_CONNECTED;
  // Both texts with their terminators and the size must fit one payload.
  const size_t nameLength = std::strlen(streamName) + 1;
  const size_t infoLength = std::strlen(streamInfo) + 1;
  // For example, the name "ab" and the info "x" take 3 + 2 + 4 = 9 bytes.
  if (nameLength + infoLength + 4 > static_cast<size_t>(kMaxPayload)) return LOADER_INVALID_PARAMETER;
  uint8_t payload[kPacketBufferSize];
  size_t used = copyString(payload, streamName);
  used += copyString(payload + used, streamInfo);
  // The file's length follows the two texts as a big-endian 32-bit word.
  writeBE32(payload + used, static_cast<uint32_t>(length));
  used += 4;
  const int32_t total = static_cast<int32_t>(length);
  return upload(*link, kCmdLoadOtaslStream, 1, payload, static_cast<uint16_t>(used), data.get(),
                static_cast<uint32_t>(length), UploadReport{progress, total, 0, /*countPiece=*/false});
}

}  // namespace
}  // namespace modhaul

using namespace modhaul;

namespace {

LoaderStatus screenDump(const char* screenName, ScreenInfo* info, unsigned char* buffer, uint32_t bufferSize,
                        ProgressCallback progress) {
  if (sessionLink() == nullptr) return LOADER_NOT_CONNECTED;  // before the arguments: they are not touched
  if (screenName == nullptr || info == nullptr || (buffer == nullptr && bufferSize > 0)) {
    return LOADER_INVALID_PARAMETER;
  }
  const int32_t screen = screenValue(screenName);
  if (screen < 0) return LOADER_INVALID_PARAMETER;
  uint8_t payload[4];
  writeBE32(payload, static_cast<uint32_t>(screen));
  Packet reply;
  LoaderDriver* link = nullptr;
  LoaderStatus status = exchange(kCmdScreenDump, payload, sizeof payload, reply, &link);
  if (status != LOADER_OK) return status;
  // The header needs 12 bytes: a 32-bit size and four 16-bit values for type, width, height and
  // depth.
  if (reply.header.length < 12) return kMalformedReply;
  const uint8_t* p = reply.payload;
  *info = ScreenInfo{readBE32(p), readBE16(p + 4), readBE16(p + 6), readBE16(p + 8), readBE16(p + 10)};
  if (info->size > bufferSize) return LOADER_BUFFER_TOO_SMALL;
  // Exactly the announced size is downloaded into the buffer, with progress reported for each
  // packet.
  return downloadToBuffer(*link, buffer, info->size,
                          DownloadReport{DownloadProgress::kEveryPacket, progress, static_cast<int32_t>(info->size)});
}

LoaderStatus nvStoreDump(uint32_t* size, unsigned char* buffer, uint32_t bufferSize, ProgressCallback progress) {
  if (sessionLink() == nullptr) return LOADER_NOT_CONNECTED;  // before the arguments: they are not touched
  if (size == nullptr || (buffer == nullptr && bufferSize > 0)) return LOADER_INVALID_PARAMETER;
  Packet reply;
  LoaderDriver* link = nullptr;
  LoaderStatus status = exchange(kCmdNvStoreDump, nullptr, 0, reply, &link);
  if (status != LOADER_OK) return status;
  if (reply.header.length < 4) return kMalformedReply;
  *size = readBE32(reply.payload);
  if (*size > bufferSize) return LOADER_BUFFER_TOO_SMALL;
  return downloadToBuffer(*link, buffer, *size,
                          DownloadReport{DownloadProgress::kEveryPacket, progress, static_cast<int32_t>(*size)});
}

}  // namespace

extern "C" LoaderStatus loaderScreenDump(const char* screenName, ScreenInfo* info, unsigned char* buffer,
                                         uint32_t bufferSize, ProgressCallback progress) {
  return sessionGuarded([&] { return screenDump(screenName, info, buffer, bufferSize, progress); });
}

extern "C" LoaderStatus loaderNvStoreDump(uint32_t* size, unsigned char* buffer, uint32_t bufferSize,
                                          ProgressCallback progress) {
  return sessionGuarded([&] { return nvStoreDump(size, buffer, bufferSize, progress); });
}

extern "C" LoaderStatus loaderJavaDump(const char* fileName) {
  return sessionGuarded([&] { return javaDump(fileName); });
}

extern "C" LoaderStatus loaderLoadOTASLStream(const char* streamName, const char* fileName,
                                              const char* streamInfo, ProgressCallback progress) {
  return sessionGuarded([&] { return loadStream(streamName, fileName, streamInfo, progress); });
}
