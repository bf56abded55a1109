// The exported queries on module files, run on files built in a temporary
// directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/modhaul.h"
#include "files/testing/module_builder.h"
#include "base/sha1.h"

namespace modhaul {
namespace {

using testing::ArchiveEntry;
using testing::buildArchive;
using testing::buildBrokenModule;
using testing::buildModule;
using testing::buildSiblingArchive;
using testing::ModuleFault;
using testing::ModuleParams;
using testing::TempDir;

// References are (name, version) pairs. Every field not set here keeps the builder's default.
ModuleParams params(const std::string& name, std::vector<std::pair<std::string, std::string>> refs = {},
                std::vector<std::string> siblings = {}) {
  ModuleParams s;
  s.name = name;
  s.references = std::move(refs);
  s.siblings = std::move(siblings);
  return s;
}

std::vector<std::string> splitList(const char* list) {
  std::vector<std::string> names;
  // Walks a list of NUL-terminated names until it meets an empty name, so it relies on the extra
  // NUL the queries write after the last entry.
  for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) names.emplace_back(p);
  return names;
}

// This is the reference digest that the module hashes reported by the library are compared with.
std::vector<uint8_t> sha1Of(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> h(20);
  sha1Digest(bytes.data(), static_cast<int32_t>(bytes.size()), h.data(), 20);
  return h;
}

// A three-member sibling set as the system writes it.
std::vector<ModuleParams> gameSet() {
  // Each member references "netlib" and "game" and names all three members as siblings. The code
  // size (16, 24, 32), class count (2, 3, 4), flags and creation time differ by index, so each
  // summed or first-member field can be told apart.
  const std::vector<std::string> names = {"game", "game-1", "game-2"};
  std::vector<ModuleParams> set;
  for (size_t i = 0; i < names.size(); ++i) {
    ModuleParams s = params(names[i], {{"netlib", "2"}, {"game", "1"}}, names);
    s.codeSize = static_cast<uint16_t>(16 + 8 * i);
    s.classCount = static_cast<int>(2 + i);
    s.flags = i == 0 ? 0x0020 : 0;
    s.created = 0x60000000 + static_cast<uint32_t>(i);
    set.push_back(s);
  }
  return set;
}

class FileQueriesTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(FileQueriesTest, PlainFileInfo) {
  ModuleParams s = params("hello", {{"netlib", "2.0"}});
  s.version = "1.2.3";
  s.codeSize = 24;
  s.literalSize = 12;
  s.classCount = 3;
  s.flags = 0x0020;
  s.created = 0x5A5A5A5A;
  s.trailingBytes = 5;
  const std::vector<uint8_t> image = buildModule(s);
  FileInfo info;
  // Filling the record with 0x77 makes any field the query leaves unwritten or unterminated show
  // up.
  std::memset(&info, 0x77, sizeof info);
  ASSERT_EQ(LOADER_OK, loaderGetFileInfo(dir.write("hello.cod", image).c_str(), &info));
  EXPECT_EQ(static_cast<int32_t>(image.size()), info.size);
  EXPECT_EQ(0x5A5A5A5Au, info.created);
  EXPECT_STREQ("hello", info.name);
  EXPECT_EQ(0, info.name[127]);
  EXPECT_STREQ("1.2.3", info.version);
  EXPECT_EQ(0, info.version[63]);
  // The stored flag 0x0020 is expected back as 4, so flags are translated by moduleFlags rather
  // than copied.
  EXPECT_EQ(4, info.flags);
  EXPECT_EQ(44 + 24, info.codeSize);
  // The data size is whatever follows the header and the code, minus the 5 trailing bytes.
  EXPECT_EQ(static_cast<int32_t>(image.size()) - 5 - 44 - 24, info.dataSize);
  EXPECT_EQ(12, info.literalDataSize);
  EXPECT_EQ(3, info.classCount);
}

TEST_F(FileQueriesTest, LongNamesAndVersionsLeaveTheFieldEmpty) {
  struct Case {
    size_t nameLength, versionLength;
    bool nameKept, versionKept;
  };
  // The name field holds 128 bytes and the version field 64. Lengths of 127 and 63 fit with their
  // NUL, while 128 and 64 or more leave each field empty.
  for (Case c : {Case{127, 63, true, true}, Case{128, 64, false, false}, Case{300, 200, false, false}}) {
    ModuleParams s = params(std::string(c.nameLength, 'n'));
    s.version = std::string(c.versionLength, 'v');
    FileInfo info;
    ASSERT_EQ(LOADER_OK, loaderGetFileInfo(dir.write("m.cod", buildModule(s)).c_str(), &info));
    EXPECT_EQ(c.nameKept ? c.nameLength : 0u, strnlen(info.name, sizeof info.name)) << c.nameLength;
    EXPECT_EQ(c.versionKept ? c.versionLength : 0u, strnlen(info.version, sizeof info.version));
  }
}

TEST_F(FileQueriesTest, ArchiveInfoSumsItsMembers) {
  const std::vector<ModuleParams> set = gameSet();
  // The expected sums are rebuilt from the same parameters, independently of the library.
  int64_t size = 0, code = 0, data = 0, classes = 0;
  for (const ModuleParams& s : set) {
    const std::vector<uint8_t> image = buildModule(s);
    size += static_cast<int64_t>(image.size());
    code += 44 + s.codeSize;
    data += static_cast<int64_t>(image.size()) - 44 - s.codeSize;
    classes += s.classCount;
  }
  FileInfo info;
  ASSERT_EQ(LOADER_OK, loaderGetFileInfo(dir.write("game.cod", buildSiblingArchive(set)).c_str(), &info));
  EXPECT_EQ(size, info.size);
  EXPECT_EQ(code, info.codeSize);
  EXPECT_EQ(data, info.dataSize);
  // Each of the three members carries the builder's default literal size, which the test expects
  // to be 8.
  EXPECT_EQ(3 * 8, info.literalDataSize);
  EXPECT_EQ(classes, info.classCount);
  // The name, creation time and flags come from the first member, "game".
  EXPECT_STREQ("game", info.name);
  EXPECT_EQ(0x60000000u, info.created);
  EXPECT_EQ(4, info.flags);
}

// A stored member that is not a module counts in size for the file info,
// but breaks the dependency list.
TEST_F(FileQueriesTest, ArchiveWithInvalidLaterMember) {
  const std::vector<uint8_t> first = buildModule(params("app", {{"lib", "1"}}));
  const std::vector<uint8_t> junk(60, 0x11);
  const std::string path = dir.write("mixed.cod", buildArchive({{"app.cod", first}, {"junk.cod", junk}}));
  FileInfo info;
  ASSERT_EQ(LOADER_OK, loaderGetFileInfo(path.c_str(), &info));
  // The 60 junk bytes count in the size, but the code size is only the header plus the 16-byte
  // code of "app".
  EXPECT_EQ(static_cast<int32_t>(first.size() + junk.size()), info.size);
  EXPECT_EQ(44 + 16, info.codeSize);
  char list[64];
  EXPECT_EQ(LOADER_INVALID_CODE_FILE, loaderGetFileDependencies(path.c_str(), list, sizeof list));
  int32_t count = -1;
  // The count only walks the members, so the junk member still counts.
  EXPECT_EQ(LOADER_OK, loaderGetNumSiblings(path.c_str(), &count));
  EXPECT_EQ(2, count);
  SiblingInfo records[4];
  EXPECT_EQ(LOADER_INVALID_CODE_FILE, loaderGetAllSiblingInfo(path.c_str(), records, 4));
}

TEST_F(FileQueriesTest, DependencyLists) {
  // The expected list shows names cut at their first '-' with repeats merged. "lib-1", "lib-2" and
  // "lib" become "lib", "my-tool" becomes "my", and "app-2", which shares the module's own base
  // name, is left out.
  const std::string plain = dir.write("app-1.cod", buildModule(params("app-1", {{"lib-1", "1"}, {"lib-2", "1"}, {"lib", "1"},
                                                                              {"app-2", "1"}, {"my-tool", "1"}})));
  char list[64];
  ASSERT_EQ(LOADER_OK, loaderGetFileDependencies(plain.c_str(), list, sizeof list));
  EXPECT_EQ((std::vector<std::string>{"lib", "my"}), splitList(list));

  const std::string archive = dir.write("game.cod", buildSiblingArchive(gameSet()));
  ASSERT_EQ(LOADER_OK, loaderGetFileDependencies(archive.c_str(), list, sizeof list));
  EXPECT_EQ((std::vector<std::string>{"netlib"}), splitList(list));

  const std::string none = dir.write("lone.cod", buildModule(params("lone")));
  std::memset(list, 'X', sizeof list);
  // An empty list fits in one byte, and list[1] keeps its 'X', so nothing past bufferSize is
  // written.
  ASSERT_EQ(LOADER_OK, loaderGetFileDependencies(none.c_str(), list, 1));
  EXPECT_EQ('\0', list[0]);
  EXPECT_EQ('X', list[1]);
  // A size of 0 is refused even for an empty list, because the closing NUL needs a byte.
  EXPECT_EQ(LOADER_BUFFER_TOO_SMALL, loaderGetFileDependencies(none.c_str(), list, 0));
}

// "lib\0my\0" plus the closing NUL is 8 bytes.
TEST_F(FileQueriesTest, ListThatExactlyFits) {
  const std::string path = dir.write("a.cod", buildModule(params("a", {{"lib", "1"}, {"my", "1"}})));
  char list[16];
  EXPECT_EQ(LOADER_OK, loaderGetFileDependencies(path.c_str(), list, 8));
  EXPECT_EQ(LOADER_BUFFER_TOO_SMALL, loaderGetFileDependencies(path.c_str(), list, 7));
}

TEST_F(FileQueriesTest, SiblingLists) {
  const std::string archive = dir.write("game.cod", buildSiblingArchive(gameSet()));
  char list[64];
  ASSERT_EQ(LOADER_OK, loaderGetFileSiblings(archive.c_str(), list, sizeof list));
  EXPECT_EQ((std::vector<std::string>{"game-1", "game-2", "game"}), splitList(list));

  // The module's own name "p" is left out of its sibling list.
  const std::string plain = dir.write("p.cod", buildModule(params("p", {}, {"p", "q", "r"})));
  ASSERT_EQ(LOADER_OK, loaderGetFileSiblings(plain.c_str(), list, sizeof list));
  EXPECT_EQ((std::vector<std::string>{"q", "r"}), splitList(list));
  // "q\0r\0" plus the closing NUL needs 5 bytes, so 4 is too small.
  EXPECT_EQ(LOADER_BUFFER_TOO_SMALL, loaderGetFileSiblings(plain.c_str(), list, 4));
}

TEST_F(FileQueriesTest, SiblingRecordsAndHashes) {
  const std::vector<ModuleParams> set = gameSet();
  const std::string path = dir.write("game.cod", buildSiblingArchive(set));
  int32_t count = 0;
  ASSERT_EQ(LOADER_OK, loaderGetNumSiblings(path.c_str(), &count));
  ASSERT_EQ(3, count);
  SiblingInfo records[3];
  ASSERT_EQ(LOADER_OK, loaderGetAllSiblingInfo(path.c_str(), records, 3));
  // Each offset points at the member's data, which the loop confirms by slicing those bytes out of
  // the file and comparing them with the built image.
  EXPECT_EQ(30 + static_cast<int32_t>(std::strlen("game.cod")) + 4, records[0].offset);
  const std::vector<uint8_t> file = testing::readFileBytes(path);
  for (size_t i = 0; i < 3; ++i) {
    const std::vector<uint8_t> image = buildModule(set[i]);
    EXPECT_EQ(static_cast<int32_t>(image.size()), records[i].length);
    EXPECT_EQ(image, std::vector<uint8_t>(file.begin() + records[i].offset,
                                          file.begin() + records[i].offset + records[i].length));
    EXPECT_EQ(sha1Of(image), std::vector<uint8_t>(records[i].hash, records[i].hash + 20));
  }
  // Capacity 2: two records filled, then 14.
  SiblingInfo two[3] = {};
  EXPECT_EQ(LOADER_OUT_OF_MEMORY, loaderGetAllSiblingInfo(path.c_str(), two, 2));
  // The records before the overflow hold the same values as in the full call, and the third record
  // is never written.
  EXPECT_EQ(records[1].offset, two[1].offset);
  EXPECT_EQ(0, two[2].offset);
}

TEST_F(FileQueriesTest, ModuleHashIgnoresTrailingBytes) {
  ModuleParams s = params("h");
  const std::vector<uint8_t> image = buildModule(s);
  // `s` is changed only after `image` was built, so the two files differ by just 9 trailing bytes.
  s.trailingBytes = 9;
  uint8_t a[20], b[20];
  ASSERT_EQ(LOADER_OK, loaderGetModuleHash(dir.write("a.cod", image).c_str(), a));
  ASSERT_EQ(LOADER_OK, loaderGetModuleHash(dir.write("b.cod", buildModule(s)).c_str(), b));
  EXPECT_EQ(sha1Of(image), std::vector<uint8_t>(a, a + 20));
  EXPECT_EQ(0, std::memcmp(a, b, 20));
  // Sections announced past the end of the file cannot be hashed.
  EXPECT_EQ(LOADER_INVALID_CODE_FILE,
            loaderGetModuleHash(dir.write("c.cod", buildBrokenModule(s, ModuleFault::kSectionsPastEnd)).c_str(), a));
}

TEST_F(FileQueriesTest, KindSpecificStatuses) {
  const std::string plain = dir.write("p.cod", buildModule(params("p")));
  const std::string archive = dir.write("a.cod", buildSiblingArchive({params("a"), params("a-1")}));
  unsigned char sibling = 9;
  ASSERT_EQ(LOADER_OK, loaderIsSibling(plain.c_str(), &sibling));
  EXPECT_EQ(0, sibling);
  ASSERT_EQ(LOADER_OK, loaderIsSibling(archive.c_str(), &sibling));
  EXPECT_EQ(1, sibling);
  int32_t count = -1;
  EXPECT_EQ(LOADER_NOT_SIBLING, loaderGetNumSiblings(plain.c_str(), &count));
  // The count is zeroed even though the query refuses a plain file.
  EXPECT_EQ(0, count);
  SiblingInfo records[2];
  EXPECT_EQ(LOADER_NOT_SIBLING, loaderGetAllSiblingInfo(plain.c_str(), records, 2));
  uint8_t hash[20];
  EXPECT_EQ(LOADER_NOT_NON_SIBLING, loaderGetModuleHash(archive.c_str(), hash));
}

// Failures common to all queries, with the status each one reports.
TEST_F(FileQueriesTest, FileLevelFailures) {
  const std::string missing = dir.file("missing.cod");
  const std::string tiny = dir.write("tiny.cod", std::string("\xDE\xC0\xFF"));
  const std::string text = dir.write("text.cod", std::string("hello, world"));
  const std::string big = dir.write("big.cod", std::vector<uint8_t>(9 * 1024 * 1024, 0));
  std::vector<uint8_t> hugeImage = buildModule(params("huge"));
  hugeImage.resize(131073, 0);
  const std::string huge = dir.write("huge.cod", hugeImage);
  const std::string bad = dir.write("bad.cod", buildBrokenModule(params("bad"), ModuleFault::kTooOld));
  const std::string short47 = dir.write("short.cod", buildBrokenModule(params("s"), ModuleFault::kTruncated));
  const std::string directory = dir.path();

  struct Case {
    std::string path;
    LoaderStatus info, dependencies, isSibling, numSiblings, siblings, allInfo, hash;
  };
  const std::vector<Case> cases = {
      {missing, 8, 8, 8, 8, 8, 8, 8},
      {directory, 8, 8, 8, 8, 8, 8, 8},
      {tiny, 9, 9, 9, 9, 9, 9, 9},
      {text, 10, 10, 10, 10, 10, 10, 10},
      {big, 10, 10, 8, 8, 10, 8, 8},
      {huge, 10, 10, 0, 27, 10, 27, 10},
      {bad, 10, 10, 0, 27, 10, 27, 10},
      {short47, 10, 10, 0, 27, 10, 27, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileInfo info;
    char list[64];
    unsigned char sibling;
    int32_t count;
    SiblingInfo records[4];
    uint8_t hash[20];
    EXPECT_EQ(c.info, loaderGetFileInfo(c.path.c_str(), &info));
    EXPECT_EQ(c.dependencies, loaderGetFileDependencies(c.path.c_str(), list, sizeof list));
    EXPECT_EQ(c.isSibling, loaderIsSibling(c.path.c_str(), &sibling));
    EXPECT_EQ(c.numSiblings, loaderGetNumSiblings(c.path.c_str(), &count));
    EXPECT_EQ(c.siblings, loaderGetFileSiblings(c.path.c_str(), list, sizeof list));
    EXPECT_EQ(c.allInfo, loaderGetAllSiblingInfo(c.path.c_str(), records, 4));
    EXPECT_EQ(c.hash, loaderGetModuleHash(c.path.c_str(), hash));
  }
}

TEST_F(FileQueriesTest, NullArgumentsAreRefused) {
  const std::string plain = dir.write("p.cod", buildModule(params("p")));
  EXPECT_EQ(LOADER_INVALID_PARAMETER, loaderGetFileInfo(plain.c_str(), nullptr));
  EXPECT_EQ(LOADER_INVALID_PARAMETER, loaderGetFileDependencies(plain.c_str(), nullptr, 10));
  EXPECT_EQ(LOADER_INVALID_PARAMETER, loaderIsSibling(plain.c_str(), nullptr));
  EXPECT_EQ(LOADER_INVALID_PARAMETER, loaderGetNumSiblings(plain.c_str(), nullptr));
  EXPECT_EQ(LOADER_INVALID_PARAMETER, loaderGetAllSiblingInfo(plain.c_str(), nullptr, 3));
  EXPECT_EQ(LOADER_INVALID_PARAMETER, loaderGetModuleHash(plain.c_str(), nullptr));
  FileInfo info;
  // A null path is reported as a failure to open, not as a bad parameter.
  EXPECT_EQ(LOADER_UNABLE_TO_OPEN_FILE, loaderGetFileInfo(nullptr, &info));
}

// Archives whose walk ends early or oddly.
TEST_F(FileQueriesTest, ArchiveWalkEdges) {
  const std::vector<uint8_t> m1 = buildModule(params("m", {{"x", "1"}}));
  const std::vector<uint8_t> m2 = buildModule(params("m-1", {{"y", "1"}}));

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    LoaderStatus info, dependencies, numSiblings;
    int32_t count;
    LoaderStatus allInfo;
  };
  std::vector<uint8_t> garbageAfter = buildArchive({{"m.cod", m1}}, false);
  garbageAfter.push_back(0);  // one byte after the member: not a record, the walk ends normally
  std::vector<uint8_t> wrapping = buildArchive({{"m.cod", m1}});
  testing::patchLE32(wrapping, 18, 0xFFFFFFF0);  // compressed size: next record far past the end
  const std::vector<Case> cases = {
      {"first member compressed", buildArchive({{"m.cod", m1, true}, {"m-1.cod", m2}}), 37, 0, 0, 0, 0},
      {"second member compressed", buildArchive({{"m.cod", m1}, {"m-1.cod", m2, true}}), 0, 0, 0, 1, 0},
      {"no central directory", buildArchive({{"m.cod", m1}, {"m-1.cod", m2}}, false), 9, 9, 9, 2, 9},
      {"a byte after the member", garbageAfter, 0, 0, 0, 1, 0},
      {"data descriptors", buildArchive({{"m.cod", m1, false, true}, {"m-1.cod", m2, false, true}}), 0, 0, 0, 2, 0},
      {"extra fields", buildArchive({{"m.cod", m1, false, false, {1, 2, 3}}, {"m-1.cod", m2}}), 0, 0, 0, 2, 0},
      {"next record beyond the end", wrapping, 9, 9, 9, 1, 9},
      {"empty archive", buildArchive({{"m.cod", m1, true}}), 37, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.write("walk.cod", c.bytes);
    FileInfo info;
    char list[64];
    int32_t count = -1;
    SiblingInfo records[4];
    EXPECT_EQ(c.info, loaderGetFileInfo(path.c_str(), &info));
    EXPECT_EQ(c.dependencies, loaderGetFileDependencies(path.c_str(), list, sizeof list));
    EXPECT_EQ(c.numSiblings, loaderGetNumSiblings(path.c_str(), &count));
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(c.allInfo, loaderGetAllSiblingInfo(path.c_str(), records, 4));
    unsigned char sibling = 0;
    // Every case is still an archive to loaderIsSibling, which reads nothing past the kind.
    EXPECT_EQ(LOADER_OK, loaderIsSibling(path.c_str(), &sibling));
    EXPECT_EQ(1, sibling);
  }
}

TEST_F(FileQueriesTest, FirstMemberCompressedGivesAnEmptyDependencyList) {
  const std::string path = dir.write(
      "c.cod", buildArchive({{"m.cod", buildModule(params("m", {{"x", "1"}})), true}}));
  char list[8] = {'X', 'X'};
  // The walk yields no member, so the list holds only its closing NUL.
  ASSERT_EQ(LOADER_OK, loaderGetFileDependencies(path.c_str(), list, sizeof list));
  EXPECT_EQ('\0', list[0]);
}

// An archive made by the zip tool without compression is read like ours.
TEST_F(FileQueriesTest, ZipToolStoredArchiveIsRead) {
  if (std::system("zip -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
  const std::vector<ModuleParams> set = gameSet();
  std::string names;
  for (const ModuleParams& s : set) {
    dir.write(s.name + ".cod", buildModule(s));
    names += " " + s.name + ".cod";
  }
  // `-0` stores the members without compression, and `-X` leaves out extra file attributes. The
  // members are stored in the order given, which fixes the order of the records checked below.
  const std::string command = "cd '" + dir.path() + "' && zip -q -0 -X set.zip" + names;
  ASSERT_EQ(0, std::system(command.c_str()));
  const std::string path = dir.file("set.zip");
  int32_t count = 0;
  ASSERT_EQ(LOADER_OK, loaderGetNumSiblings(path.c_str(), &count));
  EXPECT_EQ(3, count);
  FileInfo info;
  ASSERT_EQ(LOADER_OK, loaderGetFileInfo(path.c_str(), &info));
  EXPECT_STREQ("game", info.name);
  SiblingInfo records[3];
  ASSERT_EQ(LOADER_OK, loaderGetAllSiblingInfo(path.c_str(), records, 3));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sha1Of(buildModule(set[i])), std::vector<uint8_t>(records[i].hash, records[i].hash + 20));
  }
  char list[64];
  ASSERT_EQ(LOADER_OK, loaderGetFileSiblings(path.c_str(), list, sizeof list));
  EXPECT_EQ((std::vector<std::string>{"game-1", "game-2", "game"}), splitList(list));
}

}  // namespace
}  // namespace modhaul
