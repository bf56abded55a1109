// Builds sibling archives in memory: a ZIP archive with one stored member
// per module image, then the central directory and the end record. The first
// member of each archive carries a 4-byte extra field of zeros; local headers
// carry the build time (UTC, MS-DOS format), central entries time 0.
#ifndef MODHAUL_FILES_ARCHIVE_WRITER_H_
#define MODHAUL_FILES_ARCHIVE_WRITER_H_

#include <cstdint>
#include <array>
#include <ctime>

#include "base/crc32.h"

namespace modhaul {

constexpr int32_t kMaxArchiveMembers = 255;
constexpr int32_t kArchiveAddFailed = -200;

// MS-DOS time and date of a UTC calendar time.
void dosTimeAndDate(std::time_t when, uint16_t* time, uint16_t* date);

// One archive under construction. Not thread-safe.
class ArchiveWriter {
 public:
  ArchiveWriter() = default;
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Adds a stored member named `name` holding data[0..length). Returns 1, or
  // -200 (nothing added) when memory runs out, 255 members are already in,
  // the name is longer than 65535 bytes, length is negative, or the archive
  // would grow past 2 GiB.
  int32_t addMember(const char* name, const uint8_t* data, int32_t length);
  // Returns the whole archive in a malloc'ed buffer (the caller frees it) and
  // its length, and resets the writer; nullptr (writer unchanged) when
  // memory runs out.
  uint8_t* finish(int32_t* length);
  // Drops the archive under construction and resets the writer.
  void discard();

  int32_t memberCount() const { return count_; }

 private:
  int32_t count_ = 0;
  std::array<uint8_t*, kMaxArchiveMembers> blocks_{};  // malloc'ed local header + data
  std::array<uint32_t, kMaxArchiveMembers> blockLengths_{};
  uint8_t* central_ = nullptr;  // malloc'ed central directory
  uint32_t centralLength_ = 0;
  uint32_t nextOffset_ = 0;  // sum of the block lengths
  bool firstPending_ = true;
};

// The process-wide writer used when modules are saved. Callers must not
// build two archives at once.
int32_t archiveAddMember(const char* name, const uint8_t* data, int32_t length);
uint8_t* archiveFinish(int32_t* length);
void archiveDiscard();

}  // namespace modhaul

#endif  // MODHAUL_FILES_ARCHIVE_WRITER_H_
