// Test support: builds module images, sibling archives and JAD texts from
// parameters, plus broken variants, and writes them into a temporary
// directory. Linked into tests as the static library modhaul_module_builder;
// never part of libmodhaul.so.
//
//   modhaul::testing::ModuleParams app;
//   app.name = "app";
//   app.references = {{"netlib", "2.0"}};
//   std::vector<uint8_t> image = modhaul::testing::buildModule(app);
//
//   modhaul::testing::TempDir dir;
//   std::string path = dir.write("app.cod", image);
#ifndef MODHAUL_FILES_TESTING_MODULE_BUILDER_H_
#define MODHAUL_FILES_TESTING_MODULE_BUILDER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/temp_dir.h"

namespace modhaul::testing {

// ---- Module images ------------------------------------------------------

// What a built module holds. The defaults give a small valid module "app",
// version "1.0", with no references and no siblings.
struct ModuleParams {
  std::string name = "app";
  std::string version = "1.0";
  // Referenced modules (dependencies) with their versions, in table order.
  std::vector<std::pair<std::string, std::string>> references;
  // Sibling names as stored in the sibling table (usually the whole set,
  // including the module's own name).
  std::vector<std::string> siblings;
  int classCount = 1;            // class entries (they point at "Class<i>")
  uint16_t codeSize = 16;        // code section bytes (filled with a pattern)
  uint16_t literalSize = 8;      // literal data bytes in the data section
  uint16_t extraDataBytes = 0;   // further data section bytes after the literal data
  uint8_t formatVersion = 2;     // below 2 the table end is stored at D+6, else at D+28
  uint16_t flags = 0;            // header flags (0x0020 marks the module)
  uint32_t created = 0x5F000000; // header creation time
  uint32_t trailingBytes = 0;    // bytes after the data section (not hashed)
  uint8_t trailingFill = 0xAB;
};

// A valid module image (44-byte header, code section, data section with the
// string table and strings, data section size padded to a multiple of 4).
std::vector<uint8_t> buildModule(const ModuleParams& params);

// Offsets inside a built image, for tests that patch fields.
int32_t dataSectionOffset(const std::vector<uint8_t>& image);  // 44 + code size
void patchLE16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value);
void patchLE32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

// Broken variants of buildModule(params).
enum class ModuleFault {
  kBadMagic,                 // magic is not 0xFFFFC0DE
  kTooOld,                   // creation time 0x2FFFFFFF
  kOddCodeSize,              // code size 6 in the header
  kOddDataSize,              // data size 2 more than a multiple of 4
  kTruncated,                // cut to 47 bytes
  kNameOffsetOutside,        // the own name's table entry points past the end
  kNameUnterminated,         // the image ends inside the own name (no NUL)
  kTableEndOutside,          // sibling table end far past the image
  kSectionsPastEnd,          // code/data sizes announce more bytes than there are
  kDataHeaderOutside,        // code size so large that the data section header is outside
};
std::vector<uint8_t> buildBrokenModule(const ModuleParams& params, ModuleFault fault);

// ---- Sibling archives ---------------------------------------------------

// A sibling archive as the system writes it (the archive writer), one member
// per module named "<name>.cod", in order.
std::vector<uint8_t> buildSiblingArchive(const std::vector<ModuleParams>& modules);

// A member of a hand-built archive.
struct ArchiveEntry {
  std::string name;
  std::vector<uint8_t> data;
  bool compressed = false;      // compression method 8 (data stored as given, not deflated)
  bool dataDescriptor = false;  // flag 0x0008 and a 12-byte descriptor after the data
  std::vector<uint8_t> extra;   // extra field bytes
};

// An archive built record by record (for odd members). With
// `centralDirectory` false the bytes end right after the last member's data.
std::vector<uint8_t> buildArchive(const std::vector<ArchiveEntry>& entries,
                                  bool centralDirectory = true);

// ---- JAD texts ----------------------------------------------------------

// "Key: value\r\n" lines in order.
std::string buildJad(const std::vector<std::pair<std::string, std::string>>& attributes);

// ---- Files --------------------------------------------------------------

// Temporary directories: TempDir (base/testing/temp_dir.h).

std::vector<uint8_t> readFileBytes(const std::string& path);

}  // namespace modhaul::testing

#endif  // MODHAUL_FILES_TESTING_MODULE_BUILDER_H_
