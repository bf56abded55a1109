/*
 * Writes uncompressed ZIP archives. ArchiveStream sends each member's local header and data to its
 * FILE during addMember, collects the matching central directory entries in central_, and finish
 * appends them and the end record; reset starts over. ArchiveWriter points an ArchiveStream at an
 * open_memstream buffer opened on first use and, on finish, hands that buffer to the caller. The
 * archive* functions all work on one static ArchiveWriter.
 */
#include "files/archive_writer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/wire.h"

namespace modhaul {
namespace {

constexpr uint32_t kLocalHeaderLength = 30;
constexpr uint32_t kCentralHeaderLength = 46;  // a central entry is its local header + 16 bytes
constexpr uint32_t kEndRecordLength = 22;
constexpr uint32_t kFirstExtraLength = 4;
constexpr uint16_t kVersionNeeded = 10;
constexpr uint64_t kMaxArchiveLength = 0x7FFFFFFF;  // the length goes out as int32

// Zero bytes succeed without calling fwrite, so an empty member may pass null data.
bool put(std::FILE* out, const void* data, size_t size) {
  return size == 0 || std::fwrite(data, 1, size, out) == size;
}

}  // namespace

// Packs hour<<11 | minute<<5 | second/2 and (year-1980)<<9 | month<<5 | day: 2024-02-29 13:45:59
// UTC gives time 28093 and date 22621.
void dosTimeAndDate(std::time_t when, uint16_t* time, uint16_t* date) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  *time = static_cast<uint16_t>(utc.tm_hour * 2048 + utc.tm_min * 32 + utc.tm_sec / 2);
  *date = static_cast<uint16_t>((utc.tm_year + 1900 - 1980) * 512 + (utc.tm_mon + 1) * 32 + utc.tm_mday);
}

// ---- ArchiveStream -----------------------------------------------------------

uint64_t ArchiveStream::finishedLength() const {
  return uint64_t{nextOffset_} + central_.size() + kEndRecordLength;
}

int32_t ArchiveStream::addMember(const char* name, const uint8_t* data, int32_t length) {
  if (broken_) return kArchiveWriteFailed;
  const size_t nameLength = std::strlen(name);
  if (nameLength > 0xFFFF || length < 0) return kArchiveAddFailed;

  // 1. The local header; only the first one after a reset carries the extra
  // field, even when this add fails below.
  const uint32_t extraLength = firstPending_ ? kFirstExtraLength : 0;
  firstPending_ = false;
  const uint32_t headerLength = kLocalHeaderLength + static_cast<uint32_t>(nameLength) + extraLength;

  // 2. At most 255 members, and the whole archive must stay within 2 GiB.
  const uint32_t entryLength = kCentralHeaderLength + static_cast<uint32_t>(nameLength) + extraLength;
  // The total once this member is in: for a first member a.cod of 5 bytes, 22 + 39 + 5 + 55 = 121.
  const uint64_t grown = finishedLength() + headerLength + static_cast<uint64_t>(length) + entryLength;
  if (count_ >= kMaxArchiveMembers || grown > kMaxArchiveLength) return kArchiveAddFailed;

  std::vector<uint8_t> header;
  // Both allocations come before any output, so running out of memory returns -200 with nothing
  // written, and the resize below stays within reserved capacity after the member is already out.
  try {
    header.assign(headerLength, 0);
    central_.reserve(central_.size() + entryLength);
  } catch (const std::bad_alloc&) {
    return kArchiveAddFailed;
  }
  uint16_t dosTime = 0, dosDate = 0;
  dosTimeAndDate(std::time(nullptr), &dosTime, &dosDate);
  // Standard CRC-32 with an all-ones start and a final complement; empty data gives 0.
  const uint32_t crc = ~crc32Update(0xFFFFFFFF, data, length);
  // Flags and method at offsets 6 and 8 stay zero from assign, marking a stored member whose two
  // size fields are equal.
  writeLE32(header.data(), 0x04034B50);
  writeLE16(header.data() + 4, kVersionNeeded);
  writeLE16(header.data() + 10, dosTime);
  writeLE16(header.data() + 12, dosDate);
  writeLE32(header.data() + 14, crc);
  writeLE32(header.data() + 18, static_cast<uint32_t>(length));
  writeLE32(header.data() + 22, static_cast<uint32_t>(length));
  writeLE16(header.data() + 26, static_cast<uint32_t>(nameLength));
  writeLE16(header.data() + 28, extraLength);
  if (nameLength > 0) std::memcpy(header.data() + kLocalHeaderLength, name, nameLength);

  // 3. The member block goes out: header, then data.
  if (!put(out_, header.data(), header.size()) || !put(out_, data, static_cast<size_t>(length))) {
    // Part of the member may already be out, so every later add and finish fails.
    broken_ = true;
    return kArchiveWriteFailed;
  }

  // 4. Its central directory entry (room reserved above).
  const size_t at = central_.size();
  central_.resize(at + entryLength, 0);
  uint8_t* entry = central_.data() + at;
  writeLE32(entry, 0x02014B50);
  writeLE16(entry + 4, kVersionNeeded);
  writeLE16(entry + 6, kVersionNeeded);
  std::memcpy(entry + 16, header.data() + 14, 16);  // CRC, both sizes, name length, extra length
  // The local header's offset is the byte count of all earlier member blocks, 0 for the first.
  writeLE32(entry + 42, nextOffset_);
  std::memcpy(entry + kCentralHeaderLength, header.data() + kLocalHeaderLength, headerLength - kLocalHeaderLength);

  // Counts move only after a successful write, so a failed add leaves the offsets and memberCount
  // as they were.
  ++count_;
  nextOffset_ += headerLength + static_cast<uint32_t>(length);
  return 1;
}

bool ArchiveStream::finish() {
  if (broken_) return false;
  uint8_t end[kEndRecordLength] = {};
  writeLE32(end, 0x06054B50);
  writeLE16(end + 8, static_cast<uint32_t>(count_));
  writeLE16(end + 10, static_cast<uint32_t>(count_));
  writeLE32(end + 12, static_cast<uint32_t>(central_.size()));
  // The central directory begins where the last member block ends, so its offset is nextOffset_.
  writeLE32(end + 16, nextOffset_);
  if (!put(out_, central_.data(), central_.size()) || !put(out_, end, sizeof end)) {
    broken_ = true;
    return false;
  }
  return true;
}

void ArchiveStream::reset() {
  count_ = 0;
  central_.clear();
  nextOffset_ = 0;
  firstPending_ = true;
  broken_ = false;
}

// ---- ArchiveWriter (in memory) -----------------------------------------------

ArchiveWriter::~ArchiveWriter() { discard(); }

bool ArchiveWriter::start() {
  if (stream_ != nullptr) return true;
  memory_ = open_memstream(&buffer_, &size_);
  if (memory_ == nullptr) return false;
  stream_ = std::make_unique<ArchiveStream>(memory_);
  return true;
}

int32_t ArchiveWriter::memberCount() const { return stream_ != nullptr ? stream_->memberCount() : 0; }

int32_t ArchiveWriter::addMember(const char* name, const uint8_t* data, int32_t length) {
  if (!start()) return kArchiveAddFailed;
  const int32_t added = stream_->addMember(name, data, length);
  return added < 0 ? kArchiveAddFailed : added;
}

// Through start, finish on a writer with no members yields the 22-byte end record alone.
uint8_t* ArchiveWriter::finish(int32_t* length) {
  if (!start() || !stream_->finish()) return nullptr;
  // The stream writes to memory_, so it goes first; fclose then settles buffer_ and size_ on the
  // final contents.
  stream_.reset();
  const bool closed = std::fclose(memory_) == 0;
  memory_ = nullptr;
  uint8_t* archive = reinterpret_cast<uint8_t*>(buffer_);
  const size_t size = size_;
  buffer_ = nullptr;
  size_ = 0;
  if (!closed) {
    std::free(archive);
    return nullptr;
  }
  *length = static_cast<int32_t>(size);
  return archive;
}

void ArchiveWriter::discard() {
  stream_.reset();
  if (memory_ != nullptr) std::fclose(memory_);
  memory_ = nullptr;
  std::free(buffer_);
  buffer_ = nullptr;
  size_ = 0;
}

namespace {
// Built on first use; its destructor at exit discards any unfinished archive.
ArchiveWriter& processWriter() {
  static ArchiveWriter writer;
  return writer;
}
}  // namespace

int32_t archiveAddMember(const char* name, const uint8_t* data, int32_t length) {
  return processWriter().addMember(name, data, length);
}

uint8_t* archiveFinish(int32_t* length) { return processWriter().finish(length); }

void archiveDiscard() { processWriter().discard(); }

}  // namespace modhaul
