// The VM dump file and the OTASL stream upload; the screen and NV store
// downloads are in device_ops_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/modhaul.h"
#include "api/testing/scripted_link.h"
#include "files/testing/module_builder.h"

namespace modhaul {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using namespace modhaul::testing;

// The record is the tag, a big-endian length of 8, the big-endian target offset and the value. The
// tests always pass 4 value bytes, so the 8 covers the target plus the value.
Bytes fixup(uint32_t target, Bytes value) { return cat({text("FXUP", false), be32(8), be32(target), value}); }
// Eight bytes in all, so a dump of 7 bytes cannot even hold the end mark.
const Bytes EndMark = cat({text("NULL", false), be32(0)});

class DumpFiles : public ::testing::Test {
 protected:
  // Lets a case check that nothing besides the dump file, or nothing at all, is left in the
  // directory.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  ScriptedLink link;
  // Declared after link because it takes link's address, so link is built first and outlives it.
  ScopedSessionLink installed{&link};
  testing::TempDir dir;
};

TEST_F(DumpFiles, JavaDumpTrailers) {
  // The body is 3108 bytes. Offset 10 holds 0x11, not a zero placeholder, and 90000 lies past the
  // end.
  const Bytes body = cat({Bytes(3000, 0x11), Bytes(8, 0), Bytes(100, 0x22)});  // zeros at 3000..3007
  struct Case {
    const char* name;
    Bytes trailer;
    LoaderStatus expected;
    Bytes expectedAt3000;  // the 8 bytes at 3000 after the fix-ups
  };
  const Case cases[] = {
      {"no trailer", {}, LOADER_OK, Bytes(8, 0)},
      {"trailer accepted", cat({fixup(3000, {1, 2, 3, 4}), fixup(3004, {5, 6, 7, 8}), EndMark}), LOADER_OK,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"record is not a fix-up", cat({fixup(3000, {1, 2, 3, 4}), text("FXUQ", false), Bytes(12, 0), EndMark}),
       LOADER_UNABLE_TO_READ_FILE, {}},
      {"target is not a placeholder", cat({fixup(3000, {1, 2, 3, 4}), fixup(10, {5, 6, 7, 8}), EndMark}),
       LOADER_UNABLE_TO_READ_FILE, {}},
      {"target past the end", cat({fixup(3000, {1, 2, 3, 4}), fixup(90000, {5, 6, 7, 8}), EndMark}),
       LOADER_UNABLE_TO_READ_FILE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an existing file, so a failed dump can be shown to leave the old
    // content in place.
    const std::string path = dir.write("vm.dmp", std::string("previous dump"));
    const Bytes dump = cat({body, c.trailer});
    link.sent.clear();
    link.reply(100, {0xEE});  // the opening payload is not part of the file
    // The dump comes in two replies: the first 2040 bytes under code 110, then a bare reply 0,
    // then the rest under code 100.
    link.reply(110, Bytes(dump.begin(), dump.begin() + 2040)).reply(0);
    link.reply(100, Bytes(dump.begin() + 2040, dump.end()));
    EXPECT_EQ(loaderJavaDump(path.c_str()), c.expected);
    const Bytes written = testing::readFileBytes(path);
    if (c.expected == LOADER_OK) {
      ASSERT_EQ(written.size(), dump.size());
      EXPECT_EQ(Bytes(written.begin() + 3000, written.begin() + 3008), c.expectedAt3000);
      // The trailer stays verbatim at the end of the file even after its fix-ups are applied to
      // the body.
      EXPECT_EQ(Bytes(written.end() - static_cast<long>(c.trailer.size()), written.end()), c.trailer);
    } else {
      // A failed dump never replaces what was there.
      EXPECT_EQ(std::string(written.begin(), written.end()), "previous dump");
    }
    EXPECT_THAT(files(), ElementsAre("vm.dmp"));
    EXPECT_THAT(link.codes(), ElementsAre(147, 104, 104, 104));
  }
}

TEST_F(DumpFiles, JavaDumpFailuresLeaveNoFile) {
  struct Case {
    const char* name;
    std::function<void(ScriptedLink&)> script;
    LoaderStatus expected;
  };
  const Case cases[] = {
      {"refused", [](ScriptedLink& l) { l.reply(118); }, LOADER_VM_NOT_RUNNING},
      {"lost in the middle", [](ScriptedLink& l) { l.reply(100).reply(110, Bytes(10, 1)); }, LOADER_TIMEOUT},
      {"shorter than an end mark", [](ScriptedLink& l) { l.reply(100).reply(100, Bytes(7, 1)); },
       LOADER_UNABLE_TO_READ_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears replies a previous case left unread, so they cannot answer this case's requests.
    link.incoming.clear();
    c.script(link);
    EXPECT_EQ(loaderJavaDump(dir.file("vm.dmp").c_str()), c.expected);
    // Neither a refusal nor a lost transfer creates the file.
    EXPECT_TRUE(files().empty());
  }
  EXPECT_EQ(loaderJavaDump(dir.file("no/such/dir/vm.dmp").c_str()), LOADER_UNABLE_TO_OPEN_FILE);
}

TEST_F(DumpFiles, StreamUploadInPiecesWithProgress) {
  Bytes data(5000);
  // Truncation to a byte gives every position a predictable value, so a missing or misordered
  // piece shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const std::string path = dir.write("stream.bin", data);
  ProgressLog::reset(&link);
  // One reply for the opening request and one for each piece, since 5000 = 2040 + 2040 + 920.
  for (int i = 0; i < 4; ++i) link.reply(100);
  ASSERT_EQ(loaderLoadOTASLStream("net", path.c_str(), "v=1", ProgressLog::callback), LOADER_OK);
  const auto packets = link.packets();
  ASSERT_EQ(packets.size(), 4u);
  // The 12-byte payload is "net" plus NUL (4), "v=1" plus NUL (4) and the 4-byte size.
  EXPECT_EQ(packets[0].first, header(138, 1, 12));
  EXPECT_EQ(packets[0].second, cat({text("net"), text("v=1"), be32(5000)}));
  EXPECT_EQ(packets[1].first, header(104, 0, 2040));
  EXPECT_EQ(packets[3].first, header(104, 0, 920));
  EXPECT_EQ(cat({packets[1].second, packets[2].second, packets[3].second}), data);
  // One report of 0 comes first, then one before each of the three pieces, so the last shows 4080,
  // never 5000.
  EXPECT_THAT(ProgressLog::pairs(), ElementsAre(Pair(5000, 0), Pair(5000, 0), Pair(5000, 2040), Pair(5000, 4080)));

  // Cancelled before the second piece.
  link.sent.clear();
  ProgressLog::reset(&link);
  // Cancels when the callback sees 2040 done, so after the first piece a 122 is sent instead of
  // the second piece.
  ProgressLog::cancelAtDone = 2040;
  for (int i = 0; i < 4; ++i) link.reply(100);
  EXPECT_EQ(loaderLoadOTASLStream("net", path.c_str(), "", ProgressLog::callback), LOADER_CANCELLED);
  EXPECT_THAT(link.codes(), ElementsAre(138, 104, 122));
}

TEST_F(DumpFiles, StreamUploadEdges) {
  const std::string empty = dir.write("empty.bin", Bytes{});
  link.reply(100);
  // An empty file sends only the opening request, and a null callback is accepted.
  EXPECT_EQ(loaderLoadOTASLStream("s", empty.c_str(), "i", nullptr), LOADER_OK);
  EXPECT_THAT(link.codes(), ElementsAre(138));

  EXPECT_EQ(loaderLoadOTASLStream("s", dir.file("missing").c_str(), "i", nullptr), LOADER_UNABLE_TO_OPEN_FILE);
  const std::string big = dir.file("big.bin");
  // 8388609 is 8 MiB plus one byte; a file one byte over that is refused.
  std::filesystem::resize_file(dir.write("big.bin", Bytes{1}), 8388609);
  EXPECT_EQ(loaderLoadOTASLStream("s", big.c_str(), "i", nullptr), LOADER_INVALID_CODE_FILE);

  // Texts that cannot share one payload with the size are refused.
  const std::string longName(2032, 'n');
  EXPECT_EQ(loaderLoadOTASLStream(longName.c_str(), empty.c_str(), "info", nullptr), LOADER_INVALID_PARAMETER);
  // Still only the first call's 138: none of the refused calls sent anything.
  EXPECT_THAT(link.codes(), ElementsAre(138));
}

TEST(StreamUploadDisconnected, ReadsTheFileFirst) {
  testing::TempDir dir;
  // With no session link, a missing file still reports LOADER_UNABLE_TO_OPEN_FILE, so the file is
  // read before the connection is checked.
  EXPECT_EQ(loaderLoadOTASLStream("s", dir.file("missing").c_str(), "i", nullptr), LOADER_UNABLE_TO_OPEN_FILE);
  const std::string path = dir.write("s.bin", Bytes{1, 2, 3});
  EXPECT_EQ(loaderLoadOTASLStream("s", path.c_str(), "i", nullptr), LOADER_NOT_CONNECTED);
}

}  // namespace
}  // namespace modhaul
