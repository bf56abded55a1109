// Builds sibling archives: a ZIP archive with one stored member per module
// image, then the central directory and the end record. The first member of
// each archive carries a 4-byte extra field of zeros; local headers carry the
// build time (UTC, MS-DOS format), central entries time 0.
//
// ArchiveStream writes an archive to its file as it is built: each member's
// local header and data at once, the central directory (kept in memory, 46
// bytes and the name per member) at the end. ArchiveWriter is the in-memory
// form with the process-wide functions over it.
#ifndef MODHAUL_FILES_ARCHIVE_WRITER_H_
#define MODHAUL_FILES_ARCHIVE_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "base/crc32.h"

namespace modhaul {

constexpr int32_t kMaxArchiveMembers = 255;
constexpr int32_t kArchiveAddFailed = -200;
// The member's bytes could not be written to the output.
constexpr int32_t kArchiveWriteFailed = -201;

// MS-DOS time and date of a UTC calendar time.
void dosTimeAndDate(std::time_t when, uint16_t* time, uint16_t* date);

// One archive written to `out` (not owned) as it is built. Not thread-safe.
class ArchiveStream {
 public:
  explicit ArchiveStream(std::FILE* out) : out_(out) {}
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;

  // Writes a stored member named `name` holding data[0..length). Returns 1;
  // -200 (nothing written) when memory runs out, 255 members are already
  // in, the name is longer than 65535 bytes, length is negative, or the
  // archive would grow past 2 GiB; -201 when the output refused the bytes
  // (the stream is then broken: every later call fails).
  int32_t addMember(const char* name, const uint8_t* data, int32_t length);
  // Writes the central directory and the end record. False when the output
  // refused them or the stream is broken.
  bool finish();
  // Forgets the members and starts a new archive at the output's position
  // (the next member is again the first).
  void reset();

  int32_t memberCount() const { return count_; }
  // Bytes the finished archive will have (members, central directory, end).
  uint64_t finishedLength() const;

 private:
  std::FILE* out_;
  int32_t count_ = 0;
  std::vector<uint8_t> central_;  // the central directory entries so far
  uint32_t nextOffset_ = 0;       // bytes of member blocks written
  bool firstPending_ = true;
  bool broken_ = false;
};

// One archive under construction in memory. Not thread-safe.
class ArchiveWriter {
 public:
  ArchiveWriter() = default;
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // As ArchiveStream::addMember; returns 1 or -200 (nothing added).
  int32_t addMember(const char* name, const uint8_t* data, int32_t length);
  // Returns the whole archive in a malloc'ed buffer (the caller frees it) and
  // its length, and resets the writer; nullptr (writer unchanged) when
  // memory runs out.
  uint8_t* finish(int32_t* length);
  // Drops the archive under construction and resets the writer.
  void discard();

  int32_t memberCount() const;

 private:
  bool start();

  std::FILE* memory_ = nullptr;  // open_memstream over buffer_
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::unique_ptr<ArchiveStream> stream_;
};

// The archive writer's process-wide interface, a shim over one ArchiveWriter
// (saves stream their archives with ArchiveStream instead). Callers must
// not build two archives at once.
int32_t archiveAddMember(const char* name, const uint8_t* data, int32_t length);
uint8_t* archiveFinish(int32_t* length);
void archiveDiscard();

}  // namespace modhaul

#endif  // MODHAUL_FILES_ARCHIVE_WRITER_H_
