/*
 * Builds module images byte by byte: a header with magic, creation time, code size, data size and
 * flags, then a patterned code section, then a data section holding a string offset table and its
 * strings. buildBrokenModule builds a normal image and then patches or cuts one field.
 * buildSiblingArchive packs built images with ArchiveWriter, while buildArchive writes ZIP-style
 * local records, optional descriptors and an optional central directory by hand. Multi-byte fields
 * are little-endian throughout.
 */
#include "files/testing/module_builder.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "files/archive_writer.h"
#include "base/crc32.h"
#include "files/module_file.h"
#include "base/wire.h"

namespace modhaul::testing {
namespace {

// The table holds 2-byte offsets, counted from the start of the data section, one per string.
constexpr size_t kStringTableStart = 52;

void putLE16(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  writeLE16(bytes.data() + offset, value);
}
void putLE32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  writeLE32(bytes.data() + offset, value);
}
// The low byte goes first; appendLE32 builds on this by writing the low half first.
void appendLE16(std::vector<uint8_t>& bytes, uint32_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}
void appendLE32(std::vector<uint8_t>& bytes, uint32_t value) {
  appendLE16(bytes, value & 0xFFFF);
  appendLE16(bytes, value >> 16);
}

// The data section: header fields, string offset table, strings, literal
// data, padded to a multiple of 4. Also returns each string's offset.
std::vector<uint8_t> buildDataSection(const ModuleParams& params, std::vector<uint16_t>* offsets) {
  // This order fixes each string's index: class names first, then the own name at index
  // classCount, reference names, the own version, reference versions and siblings.
  // buildBrokenModule depends on the own name sitting at classCount.
  std::vector<std::string> strings;
  for (int i = 0; i < params.classCount; ++i) strings.push_back("Class" + std::to_string(i));
  strings.push_back(params.name);
  for (const auto& reference : params.references) strings.push_back(reference.first);
  strings.push_back(params.version);
  for (const auto& reference : params.references) strings.push_back(reference.second);
  for (const auto& sibling : params.siblings) strings.push_back(sibling);

  // With the defaults (one class, no references, no siblings) there are 3 strings, so the table
  // ends at 52 + 2 * 3 = 58.
  const size_t tableEnd = kStringTableStart + 2 * strings.size();
  std::vector<uint8_t> data(tableEnd, 0);
  for (size_t i = 0; i < strings.size(); ++i) {
    // Checked before each string is placed, so every stored offset fits in 16 bits.
    if (data.size() > 0xFFFF) throw std::length_error("module strings beyond 64 KiB");
    offsets->push_back(static_cast<uint16_t>(data.size()));
    putLE16(data, kStringTableStart + 2 * i, static_cast<uint32_t>(data.size()));
    data.insert(data.end(), strings[i].begin(), strings[i].end());
    data.push_back(0);
  }
  const size_t literalStart = data.size();
  // The literal bytes repeat 0x40 to 0x5F.
  for (uint16_t i = 0; i < params.literalSize; ++i) data.push_back(static_cast<uint8_t>(0x40 + i % 32));
  data.insert(data.end(), params.extraDataBytes, 0x5A);
  while (data.size() % 4 != 0) data.push_back(0);
  // 0xFFFC is the largest multiple of 4 that the 16-bit data size field can hold.
  if (data.size() > 0xFFFC) throw std::length_error("data section beyond 64 KiB");

  const size_t modules = 1 + params.references.size();
  data[1] = params.formatVersion;
  // Counts are stored as single bytes, so more than 255 modules or classes wrap.
  data[4] = static_cast<uint8_t>(modules);
  data[5] = static_cast<uint8_t>(params.classCount);
  // Only the slot that the format version selects holds the table end; the
  // other one holds 0, so reading the wrong slot shows.
  putLE16(data, params.formatVersion < 2 ? 6 : 28, static_cast<uint32_t>(tableEnd));
  // The literal data's start and end offsets go to D+8 and D+12, and their difference is
  // literalSize.
  putLE16(data, 8, static_cast<uint32_t>(literalStart));
  putLE16(data, 12, static_cast<uint32_t>(literalStart + params.literalSize));
  return data;
}

std::vector<uint8_t> buildWithOffsets(const ModuleParams& params, std::vector<uint16_t>* offsets) {
  // The header is zero-filled, so fields that are not set read as 0.
  std::vector<uint8_t> image(kModuleHeaderLength, 0);
  putLE32(image, 0, kModuleMagic);
  putLE32(image, 4, 0x00010002);  // bytes the reader ignores
  putLE32(image, 12, params.created);
  putLE16(image, 38, params.codeSize);
  putLE16(image, 42, params.flags);
  for (uint32_t i = 0; i < params.codeSize; ++i) image.push_back(static_cast<uint8_t>(i * 7 + 1));
  const std::vector<uint8_t> data = buildDataSection(params, offsets);
  // Written only after the section is built, because the padded size is known only then.
  putLE16(image, 40, static_cast<uint32_t>(data.size()));
  image.insert(image.end(), data.begin(), data.end());
  // Trailing bytes fall outside every announced size.
  image.insert(image.end(), params.trailingBytes, params.trailingFill);
  return image;
}

}  // namespace

std::vector<uint8_t> buildModule(const ModuleParams& params) {
  std::vector<uint16_t> offsets;
  return buildWithOffsets(params, &offsets);
}

int32_t dataSectionOffset(const std::vector<uint8_t>& image) {
  // The data section follows the header and the code section, whose size is read from header
  // offset 38.
  return kModuleHeaderLength + readLE16(image.data() + 38);
}

void patchLE16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) { putLE16(bytes, offset, value); }
void patchLE32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) { putLE32(bytes, offset, value); }

std::vector<uint8_t> buildBrokenModule(const ModuleParams& params, ModuleFault fault) {
  std::vector<uint16_t> offsets;
  // Only kOddCodeSize changes the params, so its image really holds 6 code bytes; every other
  // fault is applied after a normal build.
  ModuleParams changed = params;
  if (fault == ModuleFault::kOddCodeSize) changed.codeSize = 6;
  std::vector<uint8_t> image = buildWithOffsets(changed, &offsets);
  const size_t d = static_cast<size_t>(dataSectionOffset(image));
  const size_t ownNameEntry = d + kStringTableStart + 2 * static_cast<size_t>(params.classCount);
  // Both positions come from the unpatched image, before the switch changes any size field.
  const size_t tableEndSlot = d + (params.formatVersion < 2 ? 6 : 28);
  switch (fault) {
    case ModuleFault::kBadMagic:
      putLE32(image, 0, 0xFFFFC0DF);
      break;
    case ModuleFault::kTooOld:
      putLE32(image, 12, 0x2FFFFFFF);
      break;
    case ModuleFault::kOddCodeSize:
      break;
    case ModuleFault::kOddDataSize:
      // Two more than a multiple of 4 breaks the size rule and also announces 2 bytes the image
      // lacks.
      putLE16(image, 40, readLE16(image.data() + 40) + 2u);
      break;
    case ModuleFault::kTruncated:
      // One byte short of the 48 that the validity check needs.
      image.resize(47);
      break;
    case ModuleFault::kNameOffsetOutside:
      putLE16(image, ownNameEntry, 0xFFF0);
      break;
    case ModuleFault::kNameUnterminated: {
      const size_t name = d + offsets[static_cast<size_t>(params.classCount)];
      // The image then stops one character before the own name's NUL, so "app" keeps only "ap". An
      // empty name is cut right at its start.
      image.resize(name + (params.name.empty() ? 0 : params.name.size() - 1));
      break;
    }
    case ModuleFault::kTableEndOutside:
      putLE16(image, tableEndSlot, 0xFFFE);
      break;
    case ModuleFault::kSectionsPastEnd:
      // The data size now claims 256 bytes more than exist.
      putLE16(image, 40, readLE16(image.data() + 40) + 0x100u);
      break;
    case ModuleFault::kDataHeaderOutside:
      // The data section would start at 44 + 0xFFFC, beyond the image.
      putLE16(image, 38, 0xFFFC);
      break;
  }
  return image;
}

std::vector<uint8_t> buildSiblingArchive(const std::vector<ModuleParams>& modules) {
  ArchiveWriter writer;
  for (const ModuleParams& params : modules) {
    const std::vector<uint8_t> image = buildModule(params);
    if (writer.addMember((params.name + ".cod").c_str(), image.data(), static_cast<int32_t>(image.size())) != 1) {
      throw std::runtime_error("archive member refused");
    }
  }
  int32_t length = 0;
  // The buffer from finish belongs to the caller and is released with std::free once copied; null
  // is reported as bad_alloc.
  uint8_t* bytes = writer.finish(&length);
  if (bytes == nullptr) throw std::bad_alloc();
  std::vector<uint8_t> archive(bytes, bytes + length);
  std::free(bytes);
  return archive;
}

std::vector<uint8_t> buildArchive(const std::vector<ArchiveEntry>& entries, bool centralDirectory) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> central;
  for (const ArchiveEntry& e : entries) {
    // Standard CRC-32: start from all ones and invert the result.
    const uint32_t crc = ~crc32Update(0xFFFFFFFF, e.data.data(), static_cast<int32_t>(e.data.size()));
    const uint32_t size = static_cast<uint32_t>(e.data.size());
    const uint32_t offset = static_cast<uint32_t>(out.size());
    // Bit 3 announces a data descriptor, yet the CRC and sizes are still written into the local
    // header too.
    const uint16_t flags = e.dataDescriptor ? 0x0008 : 0;
    const uint16_t method = e.compressed ? 8 : 0;
    // Version 20 is needed to extract with method 8 and 10 for stored data; the bytes are stored
    // as given either way, so both sizes equal the data length.
    const uint16_t version = e.compressed ? 20 : 10;

    appendLE32(out, 0x04034B50);
    appendLE16(out, version);
    appendLE16(out, flags);
    appendLE16(out, method);
    appendLE32(out, 0);  // time and date
    appendLE32(out, crc);
    appendLE32(out, size);
    appendLE32(out, size);
    appendLE16(out, static_cast<uint32_t>(e.name.size()));
    appendLE16(out, static_cast<uint32_t>(e.extra.size()));
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.extra.begin(), e.extra.end());
    out.insert(out.end(), e.data.begin(), e.data.end());
    // A 12-byte descriptor without a signature: CRC, compressed size, uncompressed size.
    if (e.dataDescriptor) {
      appendLE32(out, crc);
      appendLE32(out, size);
      appendLE32(out, size);
    }

    // The central record repeats the local fields and adds the local header's offset, which was
    // taken before that record was appended.
    appendLE32(central, 0x02014B50);
    appendLE16(central, version);
    appendLE16(central, version);
    appendLE16(central, flags);
    appendLE16(central, method);
    appendLE32(central, 0);
    appendLE32(central, crc);
    appendLE32(central, size);
    appendLE32(central, size);
    appendLE16(central, static_cast<uint32_t>(e.name.size()));
    appendLE16(central, static_cast<uint32_t>(e.extra.size()));
    appendLE16(central, 0);  // comment length
    appendLE16(central, 0);  // disk
    appendLE16(central, 0);  // internal attributes
    appendLE32(central, 0);  // external attributes
    appendLE32(central, offset);
    central.insert(central.end(), e.name.begin(), e.name.end());
    central.insert(central.end(), e.extra.begin(), e.extra.end());
  }
  // Without a central directory the bytes end right after the last member, with no end record.
  if (!centralDirectory) return out;
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  // The end record gives disk numbers 0, the entry count twice, the central directory's size and
  // offset, and an empty comment.
  appendLE32(out, 0x06054B50);
  appendLE16(out, 0);
  appendLE16(out, 0);
  appendLE16(out, static_cast<uint32_t>(entries.size()));
  appendLE16(out, static_cast<uint32_t>(entries.size()));
  appendLE32(out, static_cast<uint32_t>(central.size()));
  appendLE32(out, centralOffset);
  appendLE16(out, 0);
  return out;
}

std::string buildJad(const std::vector<std::pair<std::string, std::string>>& attributes) {
  std::string text;
  // Keys and values are copied as given, with nothing escaped; an empty list gives an empty text.
  for (const auto& [key, value] : attributes) text += key + ": " + value + "\r\n";
  return text;
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace modhaul::testing
