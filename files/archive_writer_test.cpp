/*
 * Checks the archive writers byte by byte: each test builds an archive with ArchiveWriter or
 * ArchiveStream, reads fields back with readLE16 and readLE32 at ZIP offsets, and derives expected
 * offsets from header, name, extra and data lengths. Build times vary between runs, so time fields
 * are compared against dosTimeAndDate taken before and after the add, or masked out. The last test
 * hands a built archive to unzip and Python's zipfile where they are installed.
 */
#include "files/archive_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "files/testing/module_builder.h"
#include "base/wire.h"

namespace modhaul {
namespace {

// Copies the malloc'ed archive into a vector and frees it, as finish's ownership rule requires.
std::vector<uint8_t> take(uint8_t* bytes, int32_t length) {
  std::vector<uint8_t> v(bytes, bytes + length);
  std::free(bytes);
  return v;
}

int32_t add(ArchiveWriter& w, const char* name, const std::string& data) {
  return w.addMember(name, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(data.size()));
}

std::vector<uint8_t> finish(ArchiveWriter& w) {
  int32_t length = -1;
  uint8_t* bytes = w.finish(&length);
  EXPECT_NE(nullptr, bytes);
  return take(bytes, length);
}

TEST(ArchiveWriterTest, TwoMemberArchiveLayout) {
  ArchiveWriter w;
  ASSERT_EQ(1, add(w, "a.cod", "12345"));
  ASSERT_EQ(1, add(w, "b.cod", "abcdefg"));
  const std::vector<uint8_t> z = finish(w);
  // 39 + 5 bytes for a.cod, 35 + 7 for b.cod, central entries of 55 and 51, end record 22: 44 + 42
  // + 106 + 22 = 214.
  ASSERT_EQ(214u, z.size());
  const uint8_t* p = z.data();

  // First block: 39-byte header (4-byte extra field) + 5 data bytes.
  EXPECT_EQ(0x04034B50u, readLE32(p));
  EXPECT_EQ(10, readLE16(p + 4));
  EXPECT_EQ(0, readLE16(p + 6));
  EXPECT_EQ(0, readLE16(p + 8));
  EXPECT_EQ(5u, readLE32(p + 18));
  EXPECT_EQ(5u, readLE32(p + 22));
  EXPECT_EQ(5, readLE16(p + 26));
  EXPECT_EQ(4, readLE16(p + 28));
  EXPECT_EQ("a.cod", std::string(p + 30, p + 35));
  // The 4-byte extra field after the name is all zeros.
  EXPECT_EQ(0u, readLE32(p + 35));
  EXPECT_EQ("12345", std::string(p + 39, p + 44));
  // Second block at 44: 35-byte header, no extra field.
  EXPECT_EQ(0x04034B50u, readLE32(p + 44));
  EXPECT_EQ(0, readLE16(p + 44 + 28));
  EXPECT_EQ("abcdefg", std::string(p + 79, p + 86));
  // Central directory at 86: entries of 55 and 51 bytes.
  EXPECT_EQ(0x02014B50u, readLE32(p + 86));
  EXPECT_EQ(4, readLE16(p + 86 + 30));
  EXPECT_EQ(0u, readLE32(p + 86 + 42));
  EXPECT_EQ("a.cod", std::string(p + 86 + 46, p + 86 + 51));
  EXPECT_EQ(0x02014B50u, readLE32(p + 141));
  EXPECT_EQ(0, readLE16(p + 141 + 30));
  EXPECT_EQ(44u, readLE32(p + 141 + 42));
  // End record at 192.
  EXPECT_EQ(0x06054B50u, readLE32(p + 192));
  EXPECT_EQ(2, readLE16(p + 192 + 8));
  EXPECT_EQ(2, readLE16(p + 192 + 10));
  // Central directory size 55 + 51 = 106, starting at 86 where the member blocks end.
  EXPECT_EQ(106u, readLE32(p + 192 + 12));
  EXPECT_EQ(86u, readLE32(p + 192 + 16));
  EXPECT_EQ(0, readLE16(p + 192 + 20));
  // The CRC, sizes and lengths are the same in both records of a member.
  EXPECT_EQ(0, std::memcmp(p + 14, p + 86 + 16, 16));
  EXPECT_EQ(0, std::memcmp(p + 44 + 14, p + 141 + 16, 16));
}

TEST(ArchiveWriterTest, CrcOfAbcMember) {
  ArchiveWriter w;
  ASSERT_EQ(1, add(w, "x", "abc"));
  const std::vector<uint8_t> z = finish(w);
  EXPECT_EQ(0x352441C2u, readLE32(z.data() + 14));
}

TEST(ArchiveWriterTest, LocalHeadersCarryBuildTimeCentralEntriesZero) {
  ArchiveWriter w;
  uint16_t t0, d0, t1, d1;
  dosTimeAndDate(std::time(nullptr), &t0, &d0);
  ASSERT_EQ(1, add(w, "x", "abc"));
  dosTimeAndDate(std::time(nullptr), &t1, &d1);
  const std::vector<uint8_t> z = finish(w);
  const uint16_t time = readLE16(z.data() + 10), date = readLE16(z.data() + 12);
  // A second may tick over during the add, so the reading from either side of it is accepted.
  EXPECT_TRUE((time == t0 && date == d0) || (time == t1 && date == d1));
  // The central entry follows the 30-byte header, one-byte name, 4-byte extra and 3 data bytes, at
  // 38; its time and date sit at 12 and 14.
  const uint8_t* central = z.data() + 30 + 1 + 4 + 3;
  EXPECT_EQ(0, readLE16(central + 12));
  EXPECT_EQ(0, readLE16(central + 14));
}

TEST(ArchiveWriterTest, DosTimeAndDate) {
  struct Case {
    std::time_t when;
    uint16_t time, date;
  };
  // 1980-01-01 is the first day of the MS-DOS calendar, so the year field is 0 and the date is
  // just month 1 and day 1, which is 33.
  for (const Case& c : {Case{1709214359, 13 * 2048 + 45 * 32 + 59 / 2, 44 * 512 + 2 * 32 + 29},  // 2024-02-29 13:45:59
                        Case{315532800, 0, 0 * 512 + 1 * 32 + 1}}) {                           // 1980-01-01 00:00:00
    uint16_t time = 0, date = 0;
    dosTimeAndDate(c.when, &time, &date);
    EXPECT_EQ(c.time, time) << c.when;
    EXPECT_EQ(c.date, date) << c.when;
  }
}

// After finish or discard the next archive starts at offset 0 and its first
// member again carries the extra field.
TEST(ArchiveWriterTest, FinishAndDiscardResetTheWriter) {
  for (bool viaDiscard : {false, true}) {
    ArchiveWriter w;
    ASSERT_EQ(1, add(w, "first", "1111"));
    ASSERT_EQ(1, add(w, "second", "22"));
    if (viaDiscard) {
      w.discard();
    } else {
      finish(w);
    }
    EXPECT_EQ(0, w.memberCount());
    ASSERT_EQ(1, add(w, "a", "x"));
    ASSERT_EQ(1, add(w, "b", "y"));
    const std::vector<uint8_t> z = finish(w);
    // The first member after the reset carries the extra field again.
    EXPECT_EQ(4, readLE16(z.data() + 28));
    // The first block is 30 + 1 (name) + 4 (extra) + 1 (data) = 36 bytes.
    const size_t second = 30 + 1 + 4 + 1;
    EXPECT_EQ(0, readLE16(z.data() + second + 28));
    // The central directory follows the second block of 30 + 1 + 1; the first entry is 46 + 1 + 4
    // = 51 bytes, so the second entry's offset field sits at central + 51 + 42 and reads 36.
    const size_t central = second + 30 + 1 + 1;
    EXPECT_EQ(0u, readLE32(z.data() + central + 42));
    EXPECT_EQ(second, readLE32(z.data() + central + 51 + 42));
  }
}

TEST(ArchiveWriterTest, At255MembersTheNextIsRefusedAndTheArchiveStillFinishes) {
  ArchiveWriter w;
  // Distinct names m0 to m254 fill the archive to kMaxArchiveMembers.
  for (int i = 0; i < 255; ++i) ASSERT_EQ(1, add(w, ("m" + std::to_string(i)).c_str(), "data")) << i;
  EXPECT_EQ(kArchiveAddFailed, add(w, "one-too-many", "data"));
  EXPECT_EQ(255, w.memberCount());
  const std::vector<uint8_t> z = finish(w);
  const uint8_t* end = z.data() + z.size() - 22;
  EXPECT_EQ(0x06054B50u, readLE32(end));
  // The end record still counts 255, so the refused member left nothing behind.
  EXPECT_EQ(255, readLE16(end + 8));
}

TEST(ArchiveWriterTest, RefusesBadMembersWithoutChangingTheArchive) {
  ArchiveWriter w;
  ASSERT_EQ(1, add(w, "keep", "abc"));
  const std::string longName(70000, 'n');
  EXPECT_EQ(kArchiveAddFailed, add(w, longName.c_str(), "x"));
  const uint8_t byte = 0;
  EXPECT_EQ(kArchiveAddFailed, w.addMember("neg", &byte, -1));
  EXPECT_EQ(1, w.memberCount());
  // keep is a 30 + 4 + 4 + 3 = 41-byte block and a 46 + 4 + 4 = 54-byte central entry, plus the
  // 22-byte end record; the refused adds contribute nothing.
  EXPECT_EQ(30u + 4 + 4 + 3 + 46 + 4 + 4 + 22, finish(w).size());
}

TEST(ArchiveWriterTest, EmptyNameAndEmptyData) {
  ArchiveWriter w;
  // A null data pointer is accepted because nothing is read or written for length 0.
  ASSERT_EQ(1, w.addMember("", nullptr, 0));
  const std::vector<uint8_t> z = finish(w);
  EXPECT_EQ(0, readLE16(z.data() + 26));
  EXPECT_EQ(0u, readLE32(z.data() + 22));
  EXPECT_EQ(0u, readLE32(z.data() + 14));  // CRC-32 of nothing
  EXPECT_EQ(34u + 50 + 22, z.size());
}

TEST(ArchiveWriterTest, EmptyArchiveIsJustTheEndRecord) {
  ArchiveWriter w;
  const std::vector<uint8_t> z = finish(w);
  ASSERT_EQ(22u, z.size());
  EXPECT_EQ(0x06054B50u, readLE32(z.data()));
}

TEST(ArchiveWriterTest, ProcessWideWriter) {
  archiveDiscard();
  ASSERT_EQ(1, archiveAddMember("x.cod", reinterpret_cast<const uint8_t*>("abc"), 3));
  archiveDiscard();
  ASSERT_EQ(1, archiveAddMember("y.cod", reinterpret_cast<const uint8_t*>("abcd"), 4));
  int32_t length = 0;
  uint8_t* bytes = archiveFinish(&length);
  ASSERT_NE(nullptr, bytes);
  const std::vector<uint8_t> z = take(bytes, length);
  // The discard dropped x.cod, so y.cod is the first member and carries the extra field: 30 + 5 +
  // 4 + 4 = 43, central entry 46 + 5 + 4 = 55.
  EXPECT_EQ(43u + 55 + 22, z.size());
  EXPECT_EQ("y.cod", std::string(z.data() + 30, z.data() + 35));
}

// A streamed archive goes to its file member by member, with the same
// layout as one built in memory; the output's failures break the stream.
TEST(ArchiveStreamTest, WritesTheSameArchiveAsItIsBuilt) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ArchiveStream stream(file);
  ASSERT_EQ(1, stream.addMember("a.cod", reinterpret_cast<const uint8_t*>("12345"), 5));
  std::fflush(file);
  // The file position shows the first 44-byte block was written before the next add.
  EXPECT_EQ(std::ftell(file), 44);  // the first member block is out at once
  ASSERT_EQ(1, stream.addMember("b.cod", reinterpret_cast<const uint8_t*>("abcdefg"), 7));
  // finishedLength predicts the full 214 bytes before finish writes the central directory.
  EXPECT_EQ(stream.finishedLength(), 214u);
  ASSERT_TRUE(stream.finish());
  std::vector<uint8_t> streamed(static_cast<size_t>(std::ftell(file)));
  std::rewind(file);
  ASSERT_EQ(std::fread(streamed.data(), 1, streamed.size(), file), streamed.size());
  std::fclose(file);

  ArchiveWriter w;
  ASSERT_EQ(1, add(w, "a.cod", "12345"));
  ASSERT_EQ(1, add(w, "b.cod", "abcdefg"));
  std::vector<uint8_t> built = finish(w);
  ASSERT_EQ(streamed.size(), built.size());
  // Equal but for the build times of the local headers (a second may pass).
  for (size_t at : {size_t{10}, size_t{44 + 10}}) {
    // Bytes 10 to 13 of each local header hold the build time and date.
    std::memset(streamed.data() + at, 0, 4);
    std::memset(built.data() + at, 0, 4);
  }
  EXPECT_EQ(streamed, built);
}

TEST(ArchiveStreamTest, OutputThatRefusesBytesBreaksTheStream) {
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  // Unbuffered, so fwrite itself reports the failing write to /dev/full instead of a later flush.
  std::setvbuf(full, nullptr, _IONBF, 0);
  ArchiveStream stream(full);
  const std::string data(4096, 'x');
  EXPECT_EQ(kArchiveWriteFailed,
            stream.addMember("m.cod", reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(data.size())));
  // Once broken, even an empty member is refused.
  EXPECT_EQ(kArchiveWriteFailed, stream.addMember("n.cod", nullptr, 0));
  EXPECT_FALSE(stream.finish());
  // The failed add never counted its member.
  EXPECT_EQ(0, stream.memberCount());
  std::fclose(full);
}

// The archives are ordinary ZIP files: the common tools accept them.
TEST(ArchiveWriterTest, ReadBackByUnzipAndPython) {
  testing::ModuleParams a, b, c;
  a.name = "game";
  b.name = "game-1";
  c.name = "game-2";
  c.trailingBytes = 3;
  testing::TempDir dir;
  const std::string path = dir.write("set.cod", testing::buildSiblingArchive({a, b, c}));
  struct Tool {
    const char* probe;
    std::string command;
  };
  const std::vector<Tool> tools = {
      {"unzip -v >/dev/null 2>&1", "unzip -t -qq '" + path + "' >/dev/null 2>&1"},
      {"python3 -c 'import zipfile' >/dev/null 2>&1",
       "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
       "sys.exit(z.testzip() is not None or z.namelist() != ['game.cod', 'game-1.cod', 'game-2.cod'])\" '" +
           path + "'"},
  };
  int ran = 0;
  for (const Tool& tool : tools) {
    // A tool whose probe fails is skipped rather than counted as failing.
    if (std::system(tool.probe) != 0) continue;
    ++ran;
    EXPECT_EQ(0, std::system(tool.command.c_str())) << tool.command;
  }
  // When no tool ran nothing was checked, so the test reports a skip instead of a pass.
  if (ran == 0) GTEST_SKIP() << "neither unzip nor python3 is available";
}

}  // namespace
}  // namespace modhaul
