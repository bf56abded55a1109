#include "files/archive_writer.h"

#include <cstdlib>
#include <cstring>

#include "base/wire.h"

namespace modhaul {
namespace {

constexpr uint32_t kLocalHeaderLength = 30;
constexpr uint32_t kCentralEntryExtra = 16;  // a central entry is its local header + 16 bytes
constexpr uint32_t kEndRecordLength = 22;
constexpr uint32_t kFirstExtraLength = 4;
constexpr uint16_t kVersionNeeded = 10;
constexpr uint64_t kMaxArchiveLength = 0x7FFFFFFF;  // the length goes out as int32

}  // namespace

void dosTimeAndDate(std::time_t when, uint16_t* time, uint16_t* date) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  *time = static_cast<uint16_t>(utc.tm_hour * 2048 + utc.tm_min * 32 + utc.tm_sec / 2);
  *date = static_cast<uint16_t>((utc.tm_year + 1900 - 1980) * 512 + (utc.tm_mon + 1) * 32 + utc.tm_mday);
}

ArchiveWriter::~ArchiveWriter() { discard(); }

int32_t ArchiveWriter::addMember(const char* name, const uint8_t* data, int32_t length) {
  const size_t nameLength = std::strlen(name);
  if (nameLength > 0xFFFF || length < 0) return kArchiveAddFailed;

  // 1. The local header; only the first one after a reset carries the extra field.
  const uint32_t extraLength = firstPending_ ? kFirstExtraLength : 0;
  const uint32_t headerLength = kLocalHeaderLength + static_cast<uint32_t>(nameLength) + extraLength;
  uint8_t* header = static_cast<uint8_t*>(std::calloc(headerLength, 1));
  firstPending_ = false;
  if (header == nullptr) return kArchiveAddFailed;
  uint16_t dosTime = 0, dosDate = 0;
  dosTimeAndDate(std::time(nullptr), &dosTime, &dosDate);
  const uint32_t crc = ~crc32Update(0xFFFFFFFF, data, length);
  writeLE32(header, 0x04034B50);
  writeLE16(header + 4, kVersionNeeded);
  writeLE16(header + 10, dosTime);
  writeLE16(header + 12, dosDate);
  writeLE32(header + 14, crc);
  writeLE32(header + 18, static_cast<uint32_t>(length));
  writeLE32(header + 22, static_cast<uint32_t>(length));
  writeLE16(header + 26, static_cast<uint32_t>(nameLength));
  writeLE16(header + 28, extraLength);
  if (nameLength > 0) std::memcpy(header + kLocalHeaderLength, name, nameLength);

  // 2. At most 255 members, and the whole archive must stay within 2 GiB.
  const uint32_t blockLength = headerLength + static_cast<uint32_t>(length);
  const uint32_t entryLength = headerLength + kCentralEntryExtra;
  const uint64_t grown = uint64_t{nextOffset_} + headerLength + static_cast<uint64_t>(length) +
                         centralLength_ + entryLength + kEndRecordLength;
  if (memberCount() >= kMaxArchiveMembers || grown > kMaxArchiveLength) {
    std::free(header);
    return kArchiveAddFailed;
  }

  // 3. The member block: header, then data.
  uint8_t* block = static_cast<uint8_t*>(std::malloc(blockLength));
  if (block == nullptr) {
    std::free(header);
    return kArchiveAddFailed;
  }
  std::memcpy(block, header, headerLength);
  if (length > 0) std::memcpy(block + headerLength, data, static_cast<size_t>(length));

  // 4. The central directory entry.
  uint8_t* entry = static_cast<uint8_t*>(std::calloc(entryLength, 1));
  // 5. The central directory grows by exactly one entry.
  uint8_t* central = entry == nullptr ? nullptr
                                      : static_cast<uint8_t*>(std::realloc(central_, centralLength_ + entryLength));
  if (central == nullptr) {
    std::free(entry);
    std::free(block);
    std::free(header);
    return kArchiveAddFailed;
  }
  central_ = central;
  writeLE32(entry, 0x02014B50);
  writeLE16(entry + 4, kVersionNeeded);
  writeLE16(entry + 6, kVersionNeeded);
  std::memcpy(entry + 16, header + 14, 16);  // CRC, both sizes, name length, extra length
  writeLE32(entry + 42, nextOffset_);
  std::memcpy(entry + 46, header + kLocalHeaderLength, headerLength - kLocalHeaderLength);
  std::memcpy(central_ + centralLength_, entry, entryLength);

  // 6. The member is in.
  std::free(header);
  std::free(entry);
  blocks_[static_cast<size_t>(count_)] = block;
  blockLengths_[static_cast<size_t>(count_)] = blockLength;
  ++count_;
  centralLength_ += entryLength;
  nextOffset_ += blockLength;
  return 1;
}

uint8_t* ArchiveWriter::finish(int32_t* length) {
  uint8_t end[kEndRecordLength] = {};
  writeLE32(end, 0x06054B50);
  writeLE16(end + 8, static_cast<uint32_t>(memberCount()));
  writeLE16(end + 10, static_cast<uint32_t>(memberCount()));
  writeLE32(end + 12, centralLength_);
  writeLE32(end + 16, nextOffset_);

  const size_t total = size_t{nextOffset_} + centralLength_ + kEndRecordLength;
  uint8_t* archive = static_cast<uint8_t*>(std::malloc(total));
  if (archive == nullptr) return nullptr;
  uint8_t* p = archive;
  for (size_t i = 0; i < static_cast<size_t>(count_); ++i) {
    std::memcpy(p, blocks_[i], blockLengths_[i]);
    p += blockLengths_[i];
  }
  if (centralLength_ > 0) std::memcpy(p, central_, centralLength_);
  p += centralLength_;
  std::memcpy(p, end, kEndRecordLength);

  discard();
  *length = static_cast<int32_t>(total);
  return archive;
}

void ArchiveWriter::discard() {
  for (size_t i = 0; i < static_cast<size_t>(count_); ++i) {
    std::free(blocks_[i]);
    blocks_[i] = nullptr;
    blockLengths_[i] = 0;
  }
  count_ = 0;
  std::free(central_);
  central_ = nullptr;
  centralLength_ = 0;
  nextOffset_ = 0;
  firstPending_ = true;
}

namespace {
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
