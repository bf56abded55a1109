/*
 * Exercises the module operations against a ScriptedLink that ScopedSessionLink installs as the
 * session link for each fixture test. Each test queues replies with link.reply(code, payload),
 * calls an exported loader function, then checks the packets sent (header and payload), their
 * codes, the prepare count and the (total, done) pairs that ProgressLog records. Cases cover
 * handle lists and name lookups, module information by reply shape, dependencies and deletion,
 * plain and sibling-archive loads in pieces with progress and cancellation, LOADER_BUSY for calls
 * made during a load, and the installed check. The tests without a fixture run with no session
 * link at all.
 */
#include "api/module_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "api/modhaul.h"
#include "api/testing/scripted_link.h"
#include "files/testing/module_builder.h"

namespace modhaul {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using namespace modhaul::testing;

class ModuleOps : public ::testing::Test {
 protected:
  ScriptedLink link;
  // Declared after link, so it is built after link and destroyed before it, and never holds a
  // dangling pointer.
  ScopedSessionLink installed{&link};
};

// ---- Lists and lookups ------------------------------------------------------

TEST_F(ModuleOps, HandleListsSendTheirRequest) {
  uint16_t handles[4];
  int32_t count = 0;
  // Two replies of one u16 each give a count of 2, with no second request sent: the list is read
  // across the 110 reply and the closing 100 reply.
  link.reply(110, be16(3)).reply(100, be16(4));
  ASSERT_EQ(loaderGetModuleHandles(handles, 4, &count), LOADER_OK);
  EXPECT_EQ(count, 2);
  link.reply(100, cat({be16(8), be16(9)}));
  ASSERT_EQ(loaderGetModuleSiblingHandles(0x10203, handles, 4, &count), LOADER_OK);
  EXPECT_THAT(std::vector<uint16_t>(handles, handles + 2), ElementsAre(8, 9));
  const auto packets = link.packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].first, header(109));
  // The sibling request, code 127, carries a 2-byte payload, so handle 0x10203 goes out as its low
  // 16 bits, 0x0203.
  EXPECT_EQ(packets[1].first, header(127, 0, 2));
  EXPECT_EQ(packets[1].second, be16(0x203));  // the low 16 bits
  // One prepare per list request, made before the request is sent.
  EXPECT_EQ(link.prepares, 2);
}

TEST_F(ModuleOps, ModuleHandleByName) {
  struct Case {
    const char* given;
    const char* sent;  // nullptr: nothing sent
    const char* after;
    LoaderStatus expected;
  };
  // Only a trailing lower-case ".cod" is cut, and it is cut in the caller's buffer: "app.COD"
  // stays, "my.app.cod" becomes "my.app". A name left empty, as with ".cod" or "", sends nothing
  // and gives LOADER_INVALID_HANDLE.
  const Case cases[] = {
      {"app.cod", "app", "app", LOADER_OK},
      {"app.COD", "app.COD", "app.COD", LOADER_OK},
      {"app.cod.bak", "app.cod.bak", "app.cod.bak", LOADER_OK},
      {"my.app.cod", "my.app", "my.app", LOADER_OK},
      {"app", "app", "app", LOADER_OK},
      {".cod", nullptr, "", LOADER_INVALID_HANDLE},
      {"", nullptr, "", LOADER_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // Starts each case with exactly one queued reply; the cases that send nothing would otherwise
    // leave theirs for the next case.
    link.sent.clear();
    link.incoming.clear();
    link.reply(100, be16(0x1234));
    char name[32];
    // The call rewrites the name, so it gets a writable copy; the longest given name has 11
    // characters.
    std::strcpy(name, c.given);
    uint16_t handle = 0;
    EXPECT_EQ(loaderGetModuleHandle(name, &handle), c.expected);
    EXPECT_STREQ(name, c.after);
    if (c.sent == nullptr) {
      EXPECT_TRUE(link.sent.empty());
      continue;
    }
    EXPECT_EQ(handle, 0x1234);
    const auto packets = link.packets();
    ASSERT_EQ(packets.size(), 1u);
    // The header length is the name's byte count, and the payload is the name without a
    // terminator.
    EXPECT_EQ(packets[0].first, header(128, 0, static_cast<uint16_t>(std::strlen(c.sent))));
    EXPECT_EQ(packets[0].second, text(c.sent, false));
  }
}

TEST_F(ModuleOps, HandleByNameLimitsAndReplies) {
  uint16_t handle = 0;
  // 2040 bytes is the largest name sent; 2041 is refused before anything goes out.
  const std::string longest(2040, 'a');
  link.reply(100, be16(1));
  EXPECT_EQ(handleByName(longest.c_str(), 131, &handle), LOADER_OK);
  EXPECT_EQ(link.packets()[0].first, header(131, 0, 2040));
  link.sent.clear();
  EXPECT_EQ(handleByName((longest + "a").c_str(), 131, &handle), LOADER_INVALID_HANDLE);
  EXPECT_TRUE(link.sent.empty());

  // A 105 reply to the lookup means no such name and maps to LOADER_INVALID_HANDLE.
  link.reply(105);
  EXPECT_EQ(handleByName("x", 128, &handle), LOADER_INVALID_HANDLE);
  // A done reply of one byte cannot hold the u16 handle, and that short reply comes back as
  // LOADER_TIMEOUT.
  link.reply(100, {1});
  EXPECT_EQ(handleByName("x", 128, &handle), LOADER_TIMEOUT);  // the handle did not arrive
}

// With no link, the suffix is still cut and the info record is still cleared before
// LOADER_NOT_CONNECTED is returned.
TEST(ModuleOpsDisconnected, SuffixIsCutEvenWithoutLink) {
  char name[] = "app.cod";
  uint16_t handle = 0;
  EXPECT_EQ(loaderGetModuleHandle(name, &handle), LOADER_NOT_CONNECTED);
  EXPECT_STREQ(name, "app");
  FileInfo info;
  // The 0xEE fill would show any field the call left untouched.
  std::memset(&info, 0xEE, sizeof info);
  EXPECT_EQ(loaderGetModuleInfo(1, &info, 1), LOADER_NOT_CONNECTED);
  EXPECT_EQ(info.size, 0);  // cleared before anything else
  EXPECT_EQ(info.classCount, 0);
}

// ---- Module information ------------------------------------------------------

Bytes infoReply(const Bytes& tail, const char* name = "app", const char* version = "1.2") {
  // The layout is: u16 size, u32 created, u16 length and name bytes, u16 length and version bytes,
  // then tail. With "app" and "1.2" that is 2+4+2+3+2+3 = 16 bytes before the tail.
  return cat({be16(0x1111), be32(0x5F000000), be16(static_cast<uint32_t>(std::strlen(name))), text(name, false),
              be16(static_cast<uint32_t>(std::strlen(version))), text(version, false), tail});
}

TEST_F(ModuleOps, ModuleInfoByReplyShape) {
  struct Case {
    const char* name;
    Bytes reply;
    LoaderStatus expected;
    int32_t size;
    int32_t flags;
  };
  // With no tail the size is the u16 0x1111; a 32-bit size replaces it. A single flag byte maps to
  // 2 when non-zero and to 0 when zero, while a 4-byte flag word is taken as it is. Partial
  // fields, a 128-byte name, a 64-byte version or a name length of 20 past the reply's end all
  // give LOADER_TIMEOUT.
  const Case cases[] = {
      {"ends after the version", infoReply({}), LOADER_OK, 0x1111, 0},
      {"with the 32-bit size", infoReply(be32(70000)), LOADER_OK, 70000, 0},
      {"one flag byte, non-zero", infoReply(cat({be32(70000), {9}})), LOADER_OK, 70000, 2},
      {"one flag byte, zero", infoReply(cat({be32(70000), {0}})), LOADER_OK, 70000, 0},
      {"flag word", infoReply(cat({be32(70000), be32(0x104)})), LOADER_OK, 70000, 0x104},
      {"size cut short", infoReply({0, 1}), LOADER_TIMEOUT, 0, 0},
      {"flag word cut short", infoReply(cat({be32(1), {0, 1}})), LOADER_TIMEOUT, 0, 0},
      {"name of 128 bytes", infoReply({}, std::string(128, 'n').c_str()), LOADER_TIMEOUT, 0, 0},
      {"version of 64 bytes", infoReply({}, "app", std::string(64, 'v').c_str()), LOADER_TIMEOUT, 0, 0},
      {"name longer than the reply", cat({be16(1), be32(2), be16(20), text("abc", false)}), LOADER_TIMEOUT, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.reply(100, c.reply);
    FileInfo info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(loaderGetModuleInfo(7, &info, 1), c.expected);
    // A failed parse promises nothing about the fields, so they are only checked on success.
    if (c.expected != LOADER_OK) continue;
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(info.created, 0x5F000000u);
    EXPECT_STREQ(info.name, "app");
    EXPECT_STREQ(info.version, "1.2");
    EXPECT_EQ(info.flags, c.flags);
    // codeSize and classCount start at 0xEE bytes, so they must be set to 0 by the call.
    EXPECT_EQ(info.codeSize, 0);
    EXPECT_EQ(info.classCount, 0);
  }
}

// Arbitrary replies give 0 or 5 and never a text without its end.
TEST_F(ModuleOps, ArbitraryModuleInfoReplies) {
  // A fixed seed keeps the 2000 rounds repeatable.
  std::mt19937 random(777);
  for (int round = 0; round < 2000; ++round) {
    Bytes reply(random() % 160);
    // Most bytes are under 40, so the length fields often fit inside the reply and the parse
    // reaches the name and version texts instead of failing at the first length.
    for (uint8_t& b : reply) b = static_cast<uint8_t>(random() % 3 == 0 ? random() : random() % 40);
    link.reply(100, reply);
    FileInfo info;
    const LoaderStatus status = loaderGetModuleInfo(1, &info, 1);
    ASSERT_TRUE(status == LOADER_OK || status == LOADER_TIMEOUT) << status;
    if (status == LOADER_OK) {
      // Each text must end inside its array, whatever the reply held.
      EXPECT_LT(std::strlen(info.name), sizeof info.name);
      EXPECT_LT(std::strlen(info.version), sizeof info.version);
    }
    // Keeps a reply the call left unread from answering the next round.
    link.incoming.clear();
  }
}

// A third argument of 1 asks with code 110 and 0 asks with 125. 256 also asks with 125, because
// its low byte is 0. The payload is the handle as a u16 BE.
TEST_F(ModuleOps, ModuleInfoCodeFollowsTopLevel) {
  FileInfo info;
  link.reply(100, infoReply({})).reply(100, infoReply({})).reply(100, infoReply({}));
  loaderGetModuleInfo(5, &info, 1);
  loaderGetModuleInfo(5, &info, 0);
  loaderGetModuleInfo(5, &info, 256);  // only the low byte counts
  EXPECT_THAT(link.codes(), ElementsAre(110, 125, 125));
  EXPECT_EQ(link.packets()[0].second, be16(5));
}

// The buffer keeps one byte for a final terminator. The 4-byte reply fits in 5 bytes with a 0
// appended, while a 5-byte reply would need 6 and gives LOADER_BUFFER_TOO_SMALL.
TEST_F(ModuleOps, DependenciesAndDeletion) {
  char buffer[5];
  link.reply(100, {'a', 0, 'b', 0});
  ASSERT_EQ(loaderGetModuleDependencies(3, buffer, 5), LOADER_OK);
  EXPECT_EQ(Bytes(buffer, buffer + 5), Bytes({'a', 0, 'b', 0, 0}));
  link.reply(100, {'a', 0, 'b', 0, 0});
  EXPECT_EQ(loaderGetModuleDependencies(3, buffer, 5), LOADER_BUFFER_TOO_SMALL);

  // Three replies answer the three calls, and 107 to the forced delete comes back as
  // LOADER_MODULE_IN_USE. The five codes fix the order of everything sent, and the fourth packet,
  // code 123, carries handle 9.
  link.reply(100).reply(107).reply(100);
  EXPECT_EQ(loaderDeleteModule(9, 0), LOADER_OK);
  EXPECT_EQ(loaderDeleteModule(9, 1), LOADER_MODULE_IN_USE);
  EXPECT_EQ(loaderDeleteAllModules(), LOADER_OK);
  EXPECT_THAT(link.codes(), ElementsAre(111, 111, 105, 123, 106));
  EXPECT_EQ(link.packets()[3].second, be16(9));
}

// ---- Loading module files ----------------------------------------------------

// A valid plain module file of exactly `size` bytes.
Bytes moduleOfSize(size_t size, const char* name = "app") {
  testing::ModuleParams params;
  params.name = name;
  // Builds once to learn the unpadded size, then pads with trailingBytes up to `size`. `size` must
  // not be below the bare size, or the unsigned subtraction wraps.
  const size_t bare = testing::buildModule(params).size();
  params.trailingBytes = static_cast<uint32_t>(size - bare);
  Bytes image = testing::buildModule(params);
  EXPECT_EQ(image.size(), size);
  return image;
}

// Each test gets a progress log bound to its link. The no-reset mode set through
// loaderSetNoResetMode outlives a call and changes the load command, so TearDown sets it back to 0
// for the next test.
class LoadModule : public ModuleOps {
 protected:
  void SetUp() override { ProgressLog::reset(&link); }
  void TearDown() override { loaderSetNoResetMode(0); }
  // Queues one plain done reply per request a load makes: the start request plus each piece.
  void answerAll(int n) {
    for (int i = 0; i < n; ++i) link.reply(100);
  }
  testing::TempDir dir;
};

TEST_F(LoadModule, PlainFileInPiecesWithProgress) {
  const Bytes image = moduleOfSize(5000);
  const std::string path = dir.write("app.cod", image);
  // 5000 bytes take the start request and three pieces of 2040, 2040 and 920 bytes, so four
  // replies.
  answerAll(4);
  ASSERT_EQ(loaderLoadModule(path.c_str(), 0, ProgressLog::callback), LOADER_OK);
  const auto packets = link.packets();
  ASSERT_EQ(packets.size(), 4u);
  // The start is code 103, subcode 1, with the image length as a 4-byte BE payload.
  EXPECT_EQ(packets[0].first, header(103, 1, 4));
  EXPECT_EQ(packets[0].second, be32(5000));
  EXPECT_EQ(packets[1].first, header(104, 0, 2040));
  EXPECT_EQ(packets[3].first, header(104, 0, 920));
  EXPECT_EQ(cat({packets[1].second, packets[2].second, packets[3].second}), image);
  // The first report shows 0 done; then done climbs by each piece's length up to the full 5000.
  EXPECT_THAT(ProgressLog::pairs(), ElementsAre(Pair(5000, 0), Pair(5000, 2040), Pair(5000, 4080), Pair(5000, 5000)));
}

TEST_F(LoadModule, CancelAfterOnePiece) {
  const std::string path = dir.write("app.cod", moduleOfSize(5000));
  answerAll(4);
  // The report that reaches 4080 comes while only the first 2040-byte piece has gone out, so
  // cancel 122 is sent in place of the second piece. Only two replies are read: those for the
  // start and the first piece.
  ProgressLog::cancelAtDone = 4080;
  EXPECT_EQ(loaderLoadModule(path.c_str(), 0, ProgressLog::callback), LOADER_CANCELLED);
  EXPECT_THAT(link.codes(), ElementsAre(103, 104, 122));
  EXPECT_EQ(link.incoming.size(), 2u);  // no reply read after the cancel
}

// A progress callback that calls back into the library gets LOADER_BUSY
// for every call that would use the session: the running load keeps its
// link and its packets, whatever the callback tried.
struct ReentrantProgress {
  static inline std::vector<std::pair<std::string, LoaderStatus>> results;
  static inline std::string modulePath;
  static int32_t callback(int32_t, int32_t) {
    DeviceInfo info;
    uint16_t handles[4];
    int32_t count = 0;
    char name[] = "app";
    // Covers calls that change the session (disconnect, connect), queries, and composite loads.
    // The JAD load names a missing file yet still gets LOADER_BUSY, so the busy refusal comes
    // before any file is opened.
    const std::pair<const char*, std::function<LoaderStatus()>> calls[] = {
        {"loaderDisconnect", [] { return loaderDisconnect(1); }},
        {"loaderConnect", [] { return loaderConnect(3, 0, -1, nullptr); }},
        {"loaderGetDeviceInfo", [&] { return loaderGetDeviceInfo(&info); }},
        {"loaderGetModuleHandles", [&] { return loaderGetModuleHandles(handles, 4, &count); }},
        {"loaderGetModuleHandle", [&] { return loaderGetModuleHandle(name, handles); }},
        {"loaderLoadModule", [] { return loaderLoadModule(modulePath.c_str(), 0, ProgressLog::callback); }},
        {"loaderDeleteModuleGroup", [] { return loaderDeleteModuleGroup(1); }},
        {"loaderLoadJADFile", [] { return loaderLoadJADFile("missing.jad", 0, ProgressLog::callback); }},
    };
    for (const auto& [label, call] : calls) results.emplace_back(label, call());
    // A result of 1 lets the load go on.
    return 1;
  }
};

TEST_F(LoadModule, CallsFromTheProgressCallbackAreRefusedAsBusy) {
  const std::string path = dir.write("app.cod", moduleOfSize(3000));
  ReentrantProgress::modulePath = path;
  ReentrantProgress::results.clear();
  answerAll(3);
  ASSERT_EQ(loaderLoadModule(path.c_str(), 0, ReentrantProgress::callback), LOADER_OK);
  // 3000 bytes: start plus pieces of 2040 and 960. All three went out and the session link is
  // unchanged, so the refused disconnect did nothing.
  EXPECT_THAT(link.codes(), ElementsAre(103, 104, 104));
  EXPECT_EQ(sessionLink(), &link);
  ASSERT_FALSE(ReentrantProgress::results.empty());
  for (const auto& [label, status] : ReentrantProgress::results) EXPECT_EQ(status, LOADER_BUSY) << label;
  EXPECT_STREQ(loaderStatusText(LOADER_BUSY), "the library is busy with another call");

  // Once the load is over, the same calls run again.
  link.reply(100);
  DeviceInfo info;
  EXPECT_NE(loaderGetDeviceInfo(&info), LOADER_BUSY);
}

// A second thread that calls while a load runs gets LOADER_BUSY too: it
// makes its calls while the load waits in its progress callback.
struct ProgressThatLetsAnotherThreadCall {
  static inline std::vector<LoaderStatus> results;
  static int32_t callback(int32_t, int32_t) {
    // The load thread is blocked in this callback until join returns, so the other thread's calls
    // fall inside the load. Only that thread writes results, and only while the main thread waits.
    std::thread other([] {
      DeviceInfo info;
      results.push_back(loaderGetDeviceInfo(&info));
      results.push_back(loaderDisconnect(0));
    });
    other.join();
    return 1;
  }
};

TEST_F(LoadModule, CallsFromAnotherThreadDuringALoadAreRefusedAsBusy) {
  const std::string path = dir.write("app.cod", moduleOfSize(300));
  ProgressThatLetsAnotherThreadCall::results.clear();
  // 300 bytes fit one piece: start plus one piece, two replies.
  answerAll(2);
  ASSERT_EQ(loaderLoadModule(path.c_str(), 0, ProgressThatLetsAnotherThreadCall::callback), LOADER_OK);
  EXPECT_THAT(link.codes(), ElementsAre(103, 104));
  EXPECT_EQ(sessionLink(), &link);
  ASSERT_FALSE(ProgressThatLetsAnotherThreadCall::results.empty());
  for (LoaderStatus status : ProgressThatLetsAnotherThreadCall::results) EXPECT_EQ(status, LOADER_BUSY);
}

TEST_F(LoadModule, FirstReportResultIsIgnored) {
  const std::string path = dir.write("app.cod", moduleOfSize(300));
  answerAll(2);
  // The first report shows 0 done, and it returns 0 here, yet the load succeeds because that
  // report's result is not acted on.
  ProgressLog::cancelAtDone = 0;
  EXPECT_EQ(loaderLoadModule(path.c_str(), 0, ProgressLog::callback), LOADER_OK);
}

TEST_F(LoadModule, NoResetModeAndExtraFlag) {
  const std::string path = dir.write("app.cod", moduleOfSize(300));
  // Mode 1 makes the load command 148, and an extraFlag of 1 gives subcode 17.
  ASSERT_EQ(loaderSetNoResetMode(1), 148);
  answerAll(2);
  ASSERT_EQ(loaderLoadModule(path.c_str(), 1, ProgressLog::callback), LOADER_OK);
  EXPECT_EQ(link.packets()[0].first, header(148, 17, 4));
  // 256 has low byte 0, so the command is 103 again. An extraFlag of 0x100 likewise gives subcode
  // 1, as only its low byte counts.
  ASSERT_EQ(loaderSetNoResetMode(256), 103);
  link.sent.clear();
  answerAll(2);
  ASSERT_EQ(loaderLoadModule(path.c_str(), 0x100, ProgressLog::callback), LOADER_OK);
  EXPECT_EQ(link.packets()[0].first, header(103, 1, 4));
}

TEST_F(LoadModule, DeviceRefusals) {
  const std::string path = dir.write("app.cod", moduleOfSize(3000));
  // A 106 reply to the start request maps to LOADER_FILESYSTEM_FULL.
  link.reply(106);
  EXPECT_EQ(loaderLoadModule(path.c_str(), 0, ProgressLog::callback), LOADER_FILESYSTEM_FULL);
  // 111 to the first piece maps to LOADER_INVALID_SIGNATURE.
  link.reply(100).reply(111);
  EXPECT_EQ(loaderLoadModule(path.c_str(), 0, ProgressLog::callback), LOADER_INVALID_SIGNATURE);
  // Only the start is answered, so the first piece waits in vain and gets LOADER_TIMEOUT.
  link.reply(100);
  EXPECT_EQ(loaderLoadModule(path.c_str(), 0, ProgressLog::callback), LOADER_TIMEOUT);
}

TEST_F(LoadModule, Archives) {
  testing::ModuleParams a;
  a.name = "game";
  testing::ModuleParams b;
  b.name = "game-1";
  const Bytes imageA = testing::buildModule(a);
  const Bytes imageB = testing::buildModule(b);
  const Bytes archive = testing::buildSiblingArchive({a, b});
  const std::string path = dir.write("game.cod", archive);
  // Each member is loaded on its own: a start and one piece, twice.
  answerAll(4);
  ASSERT_EQ(loaderLoadModule(path.c_str(), 0, ProgressLog::callback), LOADER_OK);
  const auto packets = link.packets();
  ASSERT_EQ(packets.size(), 4u);
  // The start carries the member's own image size, not the archive's.
  EXPECT_EQ(packets[0].second, be32(static_cast<uint32_t>(imageA.size())));
  EXPECT_EQ(packets[1].second, imageA);
  EXPECT_EQ(packets[3].second, imageB);
  const int32_t total = static_cast<int32_t>(archive.size());
  const int32_t sum = static_cast<int32_t>(imageA.size() + imageB.size());
  const int32_t sizeA = static_cast<int32_t>(imageA.size());
  // While members load, total is the archive file's size and done sums the images sent. The second
  // member's start repeats sizeA, and a last report (sum, sum) closes the walk.
  EXPECT_THAT(ProgressLog::pairs(), ElementsAre(Pair(total, 0), Pair(total, sizeA), Pair(total, sizeA),
                                                Pair(total, sum), Pair(sum, sum)));
}

TEST_F(LoadModule, ArchiveMembersThatAreNotModulesAreSkipped) {
  const Bytes image = testing::buildModule(testing::ModuleParams{});
  const std::string path =
      dir.write("mixed.cod", testing::buildArchive({{"junk.txt", Bytes(60, 'x')}, {"app.cod", image}}));
  // The non-module member is skipped, so two replies cover the single module.
  answerAll(2);
  ASSERT_EQ(loaderLoadModule(path.c_str(), 0, ProgressLog::callback), LOADER_OK);
  EXPECT_EQ(link.packets()[1].second, image);
}

TEST_F(LoadModule, FileFailuresComeBeforeTheLink) {
  const Bytes image = testing::buildModule(testing::ModuleParams{});
  struct Case {
    const char* name;
    std::function<std::string(testing::TempDir&)> make;
    LoaderStatus expected;
  };
  // Each of these fails on the file alone: an open failure, a file too short to read, no known
  // signature, a module rejected as invalid, and a compressed first member.
  const Case cases[] = {
      {"missing file", [](testing::TempDir& d) { return d.file("missing.cod"); }, LOADER_UNABLE_TO_OPEN_FILE},
      {"three bytes", [](testing::TempDir& d) { return d.write("a.cod", Bytes{0xDE, 0xC0, 0xFF}); },
       LOADER_UNABLE_TO_READ_FILE},
      {"neither signature", [](testing::TempDir& d) { return d.write("a.cod", Bytes(64, 'z')); },
       LOADER_INVALID_CODE_FILE},
      {"invalid module",
       [](testing::TempDir& d) {
         return d.write("a.cod", testing::buildBrokenModule(testing::ModuleParams{}, testing::ModuleFault::kTooOld));
       },
       LOADER_INVALID_CODE_FILE},
      {"compressed first member",
       [&](testing::TempDir& d) {
         return d.write("a.cod", testing::buildArchive({{"app.cod", image, /*compressed=*/true}}));
       },
       LOADER_ARCHIVE_NOT_LOADABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.sent.clear();
    EXPECT_EQ(loaderLoadModule(c.make(dir).c_str(), 0, ProgressLog::callback), c.expected);
    // Every file failure is reported before anything is sent.
    EXPECT_TRUE(link.sent.empty());
  }
}

TEST_F(LoadModule, ArchiveEndingAfterItsLastMemberLoadsThenFails) {
  testing::ModuleParams a;
  testing::ModuleParams b;
  b.name = "app-1";
  const std::string path = dir.write(
      "a.cod", testing::buildArchive({{"app.cod", testing::buildModule(a)}, {"app-1.cod", testing::buildModule(b)}},
                                     /*centralDirectory=*/false));
  answerAll(4);
  // Both members go out in full, and only then is the missing end found, giving
  // LOADER_UNABLE_TO_READ_FILE.
  EXPECT_EQ(loaderLoadModule(path.c_str(), 0, ProgressLog::callback), LOADER_UNABLE_TO_READ_FILE);
  EXPECT_THAT(link.codes(), ElementsAre(103, 104, 103, 104));
}

// The walk over an archive's members ends at the first member whose load
// is cancelled or refused: nothing of a later member is sent, and no final
// (sum, sum) report follows.
TEST_F(LoadModule, ArchiveStopsAtACancelledOrRefusedMember) {
  testing::ModuleParams a;
  a.name = "game";
  testing::ModuleParams b;
  b.name = "game-1";
  testing::ModuleParams c;
  c.name = "game-2";
  const Bytes archive = testing::buildSiblingArchive({a, b, c});
  const std::string path = dir.write("game.cod", archive);
  const int32_t total = static_cast<int32_t>(archive.size());
  const int32_t sizeA = static_cast<int32_t>(testing::buildModule(a).size());
  const int32_t sizeAB = sizeA + static_cast<int32_t>(testing::buildModule(b).size());
  struct Case {
    const char* name;
    std::vector<uint8_t> replies;  // reply codes, in order
    int32_t cancelAtDone;
    LoaderStatus expected;
    std::vector<int> codes;
    std::vector<std::pair<int32_t, int32_t>> reports;
  };
  // Cancelling at sizeAB stops the second member right after its start, with 122 in place of its
  // piece. In the refused case no report cancels; the 106 reply to the second start gives
  // LOADER_FILESYSTEM_FULL, and the third member is never started.
  const Case cases[] = {
      {"cancelled in the second member", {100, 100, 100}, sizeAB, LOADER_CANCELLED, {103, 104, 103, 122},
       {{total, 0}, {total, sizeA}, {total, sizeA}, {total, sizeAB}}},
      {"second member refused", {100, 100, 106}, -1, LOADER_FILESYSTEM_FULL, {103, 104, 103},
       {{total, 0}, {total, sizeA}, {total, sizeA}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    link.sent.clear();
    link.incoming.clear();
    ProgressLog::reset(&link);
    ProgressLog::cancelAtDone = k.cancelAtDone;
    for (uint8_t code : k.replies) link.reply(code);
    EXPECT_EQ(loaderLoadModule(path.c_str(), 0, ProgressLog::callback), k.expected);
    EXPECT_EQ(link.codes(), k.codes);
    EXPECT_EQ(ProgressLog::pairs(), k.reports);
  }
}

// loaderIsFileInstalled asks each member's handle and module information,
// sends nothing else, and stops at the first member that is not installed
// as the file has it.
TEST_F(ModuleOps, FileInstalledAsksOnlyLookUpsUntilAMemberDiffers) {
  testing::ModuleParams a;
  a.name = "game";
  testing::ModuleParams b;
  b.name = "game-1";
  const Bytes sizeA = be32(static_cast<uint32_t>(testing::buildModule(a).size()));
  const Bytes sizeB = be32(static_cast<uint32_t>(testing::buildModule(b).size()));
  testing::TempDir dir;
  const std::string path = dir.write("game.cod", testing::buildSiblingArchive({a, b}));
  struct Reply {
    uint8_t code;
    Bytes payload;
  };
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    int32_t installed;
    std::vector<int> codes;
  };
  // Per member the check sends a name lookup (128) and a module-information request (125), then
  // compares version and size with the file. The first mismatch, or a 105 to a lookup, sets
  // installed to 0 and ends the walk, while the call itself still returns LOADER_OK.
  const Case cases[] = {
      {"both installed",
       {{100, be16(5)}, {100, infoReply(sizeA, "game", "1.0")}, {100, be16(6)}, {100, infoReply(sizeB, "game-1", "1.0")}},
       1,
       {128, 125, 128, 125}},
      {"first of another version", {{100, be16(5)}, {100, infoReply(sizeA, "game", "1.1")}}, 0, {128, 125}},
      {"first of another size",
       {{100, be16(5)}, {100, infoReply(be32(static_cast<uint32_t>(testing::buildModule(a).size() + 4)), "game", "1.0")}},
       0,
       {128, 125}},
      {"first not installed", {{105, {}}}, 0, {128}},
      {"second not installed", {{100, be16(5)}, {100, infoReply(sizeA, "game", "1.0")}, {105, {}}}, 0, {128, 125, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.sent.clear();
    for (const Reply& r : c.replies) link.reply(r.code, r.payload);
    // Starts at -1 so that a written 0 is visible.
    int32_t installed = -1;
    EXPECT_EQ(loaderIsFileInstalled(path.c_str(), &installed), LOADER_OK);
    EXPECT_EQ(installed, c.installed);
    EXPECT_EQ(link.codes(), c.codes);
    // Every queued reply was read and nothing more was asked.
    EXPECT_TRUE(link.incoming.empty());
    link.incoming.clear();
  }
}

TEST(LoadModuleDisconnected, ReadsTheFileFirst) {
  testing::TempDir dir;
  // With no link, a missing file gives LOADER_UNABLE_TO_OPEN_FILE; only a readable module file
  // reaches LOADER_NOT_CONNECTED. A null progress callback is accepted in both cases.
  EXPECT_EQ(loaderLoadModule(dir.file("missing.cod").c_str(), 0, nullptr), LOADER_UNABLE_TO_OPEN_FILE);
  const std::string path = dir.write("app.cod", testing::buildModule(testing::ModuleParams{}));
  EXPECT_EQ(loaderLoadModule(path.c_str(), 0, nullptr), LOADER_NOT_CONNECTED);
}

}  // namespace
}  // namespace modhaul
