/*
 * Tests the transfer routines against a ScriptedLink, which plays queued reply messages and
 * records each message sent. Each test queues the packets a handheld would send, calls one
 * routine, and checks the returned status, the bytes landed in a buffer or file, the requests
 * sent, and the progress reports collected by ProgressLog. ProgressLog and the repeat limit are
 * process-wide, so tests reset ProgressLog before use and put the repeat limit back with
 * setRepeatLimitForTesting(-1) afterwards.
 */
#include "api/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "api/testing/scripted_link.h"

namespace modhaul {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using namespace modhaul::testing;

// Returns n bytes counting up from first and wrapping at 256, so the pieces of a long transfer can
// be told apart.
Bytes bytesOf(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// ---- Handle lists ---------------------------------------------------------

TEST(ReadHandleList, JoinsPacketsUntilDone) {
  ScriptedLink link;
  // Packets carry 2, 3 and 1 values; the bytes 1, 5 read big-endian as 0x105 and the kReplyDone
  // payload as 0xABCD, six values in all.
  link.reply(kReplyMore, {0, 1, 0, 2}).reply(kReplyMore, {0, 3, 0, 4, 1, 5}).reply(kReplyDone, {0xAB, 0xCD});
  uint16_t handles[8] = {};
  int32_t count = -1;
  ASSERT_EQ(readHandleList(link, handles, 8, &count), LOADER_OK);
  EXPECT_EQ(count, 6);
  EXPECT_THAT(std::vector<uint16_t>(handles, handles + 6), ElementsAre(1, 2, 3, 4, 0x105, 0xABCD));
  EXPECT_TRUE(link.sent.empty());  // no request between the packets
}

// A list too long for the caller is read to its end all the same: its last
// packets must not be taken for the reply to the next request.
TEST(ReadHandleList, CapacityIsCheckedBeforeEachPacket) {
  ScriptedLink link;
  // Capacity 5 against 8 values: the second packet fills it exactly (2 + 3), the third sets the
  // overflow, and reading goes on through the first kReplyDone while the second stays queued.
  link.reply(kReplyMore, {0, 1, 0, 2})
      .reply(kReplyMore, {0, 3, 0, 4, 0, 5})
      .reply(kReplyMore, {0, 6})
      .reply(kReplyMore, {0, 7})
      .reply(kReplyDone, {0, 8})
      .reply(kReplyDone, {0, 9});  // the next request's reply
  // One slot more than the capacity passed, so the check below can see that nothing was written
  // past the fifth.
  uint16_t handles[6] = {};
  int32_t count = -1;
  EXPECT_EQ(readHandleList(link, handles, 5, &count), LOADER_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, -1);
  EXPECT_THAT(std::vector<uint16_t>(handles, handles + 6), ElementsAre(1, 2, 3, 4, 5, 0));
  // The leftover kReplyDone is read as a fresh one-value list, showing that the first call took
  // exactly its own packets.
  ASSERT_EQ(readHandleList(link, handles, 5, &count), LOADER_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(handles[0], 9);
}

TEST(ReadHandleList, Failures) {
  struct Case {
    const char* name;
    std::function<void(ScriptedLink&)> script;
    LoaderStatus expected;
  };
  const Case cases[] = {
      {"status code is not mapped", [](ScriptedLink& l) { l.reply(113); }, LOADER_TIMEOUT},
      {"missing packet", [](ScriptedLink& l) { l.reply(kReplyMore, {0, 1}); }, LOADER_TIMEOUT},
      {"endless empty packets",
       [](ScriptedLink& l) {
         // 1001 empty kReplyMore packets, one more than kMaxIdlePackets allows in a row, so the
         // kReplyDone behind them is never read.
         for (int i = 0; i <= kMaxIdlePackets; ++i) l.reply(kReplyMore);
         l.reply(kReplyDone);
       },
       LOADER_TIMEOUT},
      {"more values than there are handles",
       [](ScriptedLink& l) {
         // Every packet is full and its values are counted even once capacity 4 is passed, so the
         // read ends on the handle cap rather than on a missing packet.
         for (int i = 0; i < 70; ++i) l.reply(kReplyMore, Bytes(kMaxPayload, 1));
       },
       LOADER_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLink link;
    c.script(link);
    // Only four slots, and no script reaches a kReplyDone with a list that fits, so count must
    // stay -1 in each case.
    uint16_t handles[4];
    int32_t count = -1;
    EXPECT_EQ(readHandleList(link, handles, 4, &count), c.expected);
    EXPECT_EQ(count, -1);
  }
}

TEST(ReadHandleList, OddByteIsIgnored) {
  ScriptedLink link;
  // Three bytes give one value, 7; the 9 is dropped.
  link.reply(kReplyDone, {0, 7, 9});
  uint16_t handles[1];
  int32_t count = 0;
  ASSERT_EQ(readHandleList(link, handles, 1, &count), LOADER_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(handles[0], 7);
}

// ---- Downloads ------------------------------------------------------------

TEST(Download, EachCodeGetsItsAnswer) {
  ScriptedLink link;
  // Buffer size 6 takes 3 and 2 counted bytes and a final 1-byte kReplyDone: 3 + 2 + 1 = 6.
  link.reply(kReplyMore, {1, 2, 3}).reply(kReplyRepeat).reply(113).reply(kReplyMore, {4, 5}).reply(kReplyDone, {6});
  uint8_t buffer[8] = {};
  ASSERT_EQ(downloadToBuffer(link, buffer, 6), LOADER_OK);
  EXPECT_THAT(Bytes(buffer, buffer + 6), ElementsAre(1, 2, 3, 4, 5, 6));
  // 104 to start, 104 after 'n', 104 after code 0, the refusal after 'q'
  // (and no 104), 104 after the second 'n', nothing after 'd'.
  EXPECT_THAT(link.sent, ElementsAre(header(kCmdPiece), header(kCmdPiece), header(kCmdPiece),
                                     header(kCmdControl, kControlRefuse), header(kCmdPiece)));
}

TEST(Download, ReportsEveryPacketWithoutCountingTheLast) {
  ScriptedLink link;
  ProgressLog::reset(&link);
  // 4 bytes, a repeat, then the last 2 bytes into a 6-byte buffer.
  link.reply(kReplyMore, bytesOf(4, 0)).reply(kReplyRepeat).reply(kReplyDone, bytesOf(2, 4));
  uint8_t buffer[6];
  DownloadReport report{DownloadProgress::kEveryPacket, ProgressLog::callback, 6};
  ProgressLog::cancelAtDone = 4;  // ignored in this mode
  ASSERT_EQ(downloadToBuffer(link, buffer, 6, report), LOADER_OK);
  // After the kReplyMore received is 4; the repeat and the uncounted kReplyDone both report 4
  // again.
  EXPECT_THAT(ProgressLog::pairs(), ElementsAre(Pair(6, 0), Pair(6, 4), Pair(6, 4), Pair(6, 4)));
  EXPECT_EQ(ProgressLog::calls[0].messagesSent, 0u);  // (S, 0) comes before the first 104
}

TEST(Download, CancellableReportsAfterMoreOnlyAndCancels) {
  ScriptedLink link;
  ProgressLog::reset(&link);
  // The repeat between the two kReplyMore packets is answered with kCmdPiece but not reported in
  // this mode.
  link.reply(kReplyMore, bytesOf(3, 0)).reply(kReplyRepeat).reply(kReplyMore, bytesOf(3, 3)).reply(kReplyDone);
  uint8_t buffer[6];
  DownloadReport report{DownloadProgress::kCancellable, ProgressLog::callback, 6};
  // The first report (6, 3) returns 1; the second, after 6 bytes, returns 0 and cancels before the
  // queued kReplyDone is read.
  ProgressLog::cancelAtDone = 6;
  EXPECT_EQ(downloadToBuffer(link, buffer, 6, report), LOADER_CANCELLED);
  EXPECT_THAT(ProgressLog::pairs(), ElementsAre(Pair(6, 3), Pair(6, 6)));
  EXPECT_THAT(link.sent, ElementsAre(header(kCmdPiece), header(kCmdPiece), header(kCmdPiece), header(kCmdCancel)));
}

TEST(Download, PacketLargerThanTheRoomLeftIsRefused) {
  ScriptedLink link;
  // The first 4 bytes leave room for 2, and the final packet brings 3.
  link.reply(kReplyMore, bytesOf(4, 0)).reply(kReplyDone, bytesOf(3, 0));
  uint8_t buffer[6];
  EXPECT_EQ(downloadToBuffer(link, buffer, 6), LOADER_TIMEOUT);
  EXPECT_EQ(link.sent.back(), header(kCmdControl, kControlRefuse));
}

// A handheld that ends the download before the size it announced: the
// buffer would hold bytes it never sent.
TEST(Download, LastPacketMustCompleteTheSize) {
  // 4 + 0 and 4 + 1 both fall short of 6, so landed() refuses the final packet.
  for (const Bytes& last : {Bytes{}, Bytes{5}}) {
    ScriptedLink link;
    link.reply(kReplyMore, bytesOf(4, 0)).reply(kReplyDone, last);
    uint8_t buffer[6] = {};
    EXPECT_EQ(downloadToBuffer(link, buffer, 6), LOADER_TIMEOUT);
  }
  ScriptedLink empty;
  empty.reply(kReplyDone);
  // Size 0 with an empty kReplyDone: 0 + 0 == 0 completes the download, and maxLength is 0 for the
  // null buffer.
  EXPECT_EQ(downloadToBuffer(empty, nullptr, 0), LOADER_OK);
}

TEST(Download, GivesUpOnEndlessIdlePackets) {
  // 113 is not a download code and is refused; an empty kReplyMore counts as idle as well.
  for (uint8_t code : {uint8_t{113}, uint8_t{kReplyMore}}) {
    SCOPED_TRACE(code);
    ScriptedLink link;
    for (int i = 0; i <= kMaxIdlePackets; ++i) link.reply(code);
    link.reply(kReplyDone);
    uint8_t buffer[4];
    EXPECT_EQ(downloadToBuffer(link, buffer, 4), LOADER_TIMEOUT);
    // 1001 idle packets exceed kMaxIdlePackets, so the loop stops before the trailing kReplyDone.
    EXPECT_EQ(link.incoming.size(), 1u);  // the 'd' was never read
  }
}

// Code 0 is a slow handheld asking to be polled: many of them in a row are
// fine, and only a poll that lasts past the time bound gives up.
TEST(Download, CodeZeroIsBoundedByTimeNotPackets) {
  struct Case {
    const char* name;
    int64_t limitMs;  // negative: the real bound
    LoaderStatus expected;
  };
  // The -1 case keeps the real 300-second bound, so 5000 immediate repeats pass; with 0 the
  // download fails as soon as any time separates a later repeat from the first.
  for (const Case& c : {Case{"many repeats within the time", -1, LOADER_OK},
                        Case{"repeats past the time", 0, LOADER_TIMEOUT}}) {
    SCOPED_TRACE(c.name);
    setRepeatLimitForTesting(c.limitMs);
    ScriptedLink link;
    for (int i = 0; i < 5 * kMaxIdlePackets; ++i) link.reply(kReplyRepeat);
    link.reply(kReplyDone, {9});
    if (c.limitMs == 0) {
      // Each repeat takes a moment, so the zero bound is passed at once.
      link.onSend = [](const Bytes&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    }
    uint8_t buffer[1] = {};
    EXPECT_EQ(downloadToBuffer(link, buffer, 1), c.expected);
    if (c.expected == LOADER_OK) {
      EXPECT_EQ(buffer[0], 9);
    }
    // Restores the global bound so later tests see the real limit.
    setRepeatLimitForTesting(-1);
  }
}

// An unexpected code is refused with the control packet, and the packet
// that follows it (already queued) is read: nothing is dropped in between.
TEST(Download, ControlPacketDropsNothingQueued) {
  ScriptedLink link;
  link.reply(kReplyMore, {1}).reply(113).reply(kReplyDone, {2});
  // Reset so the check below counts only calls made during the download.
  link.prepares = 0;
  uint8_t buffer[2] = {};
  ASSERT_EQ(downloadToBuffer(link, buffer, 2), LOADER_OK);
  EXPECT_THAT(Bytes(buffer, buffer + 2), ElementsAre(1, 2));
  // download never calls prepare; only upload does.
  EXPECT_EQ(link.prepares, 0);
}

TEST(Download, ToFileAppendsEveryPiece) {
  ScriptedLink link;
  // The repeat carries no data and writes nothing, so 2040 + 5 = 2045 bytes end up in the file.
  link.reply(kReplyMore, bytesOf(2040, 0)).reply(kReplyRepeat).reply(kReplyDone, bytesOf(5, 7));
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(downloadToFile(link, file), LOADER_OK);
  // The stream position after appending shows the bytes written.
  EXPECT_EQ(std::ftell(file), 2045);
  std::rewind(file);
  Bytes back(2045);
  ASSERT_EQ(std::fread(back.data(), 1, back.size(), file), back.size());
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 2040), bytesOf(2040, 0));
  EXPECT_EQ(Bytes(back.begin() + 2040, back.end()), bytesOf(5, 7));
  std::fclose(file);
}

TEST(Download, ToFileReportsAFailedWrite) {
  ScriptedLink link;
  link.reply(kReplyDone, {1, 2, 3});
  // fwrite fails on a stream opened for reading only, so refusal() reports the file error and not
  // a size problem.
  std::FILE* file = std::fopen("/dev/null", "rb");  // open, but not for writing
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(downloadToFile(link, file), LOADER_UNABLE_TO_READ_FILE);
  std::fclose(file);
}

TEST(Download, ToFileStopsAtTheSizeLimit) {
  struct Case {
    int32_t limit;
    LoaderStatus expected;
    long kept;  // bytes in the file afterwards
  };
  // 2040 + 2040 + 5 bytes arrive; the limit falls on, inside and after them.
  for (const Case& c : {Case{4085, LOADER_OK, 4085}, Case{4084, LOADER_TIMEOUT, 4080}, Case{2039, LOADER_TIMEOUT, 0}}) {
    SCOPED_TRACE(c.limit);
    ScriptedLink link;
    link.reply(kReplyMore, bytesOf(2040, 0)).reply(kReplyMore, bytesOf(2040, 1)).reply(kReplyDone, bytesOf(5, 2));
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(downloadToFile(link, file, c.limit), c.expected);
    EXPECT_EQ(std::ftell(file), c.kept);
    std::fclose(file);
  }
}

// ---- Uploads --------------------------------------------------------------

TEST(Upload, SendsOpeningRequestThenPieces) {
  ScriptedLink link;
  // One kReplyDone for the opening request and one for each of the three pieces.
  for (int i = 0; i < 4; ++i) link.reply(kReplyDone);
  const Bytes data = bytesOf(5000, 0);
  const uint8_t opening[2] = {0xAA, 0xBB};
  // 5000 bytes go out as 2040 + 2040 + 920, and the last piece starts at offset 4080.
  ASSERT_EQ(upload(link, 133, 0, opening, 2, data.data(), 5000), LOADER_OK);
  const auto packets = link.packets();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].first, header(133, 0, 2));
  EXPECT_EQ(packets[0].second, Bytes({0xAA, 0xBB}));
  EXPECT_EQ(packets[1].first, header(kCmdPiece, 0, 2040));
  EXPECT_EQ(packets[2].first, header(kCmdPiece, 0, 2040));
  EXPECT_EQ(packets[3].first, header(kCmdPiece, 0, 920));
  EXPECT_EQ(packets[3].second, Bytes(data.begin() + 4080, data.end()));
  // upload calls prepare once, before its opening request.
  EXPECT_EQ(link.prepares, 1);
}

TEST(Upload, Failures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> replies;  // codes; none left means no reply
    LoaderStatus expected;
    size_t packetsSent;
  };
  // packetsSent counts requests: the opening alone, or the opening and the first piece, whose
  // failure stops the upload before the second of its two pieces.
  const Case cases[] = {
      {"opening not answered", {}, LOADER_TIMEOUT, 1},
      {"opening refused", {106}, LOADER_FILESYSTEM_FULL, 1},
      {"piece not answered", {kReplyDone}, LOADER_TIMEOUT, 2},
      {"piece refused", {kReplyDone, 112}, LOADER_OUT_OF_MEMORY, 2},
      {"piece answered 'n'", {kReplyDone, kReplyMore}, LOADER_UNKNOWN_DEVICE_STATUS, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLink link;
    for (uint8_t code : c.replies) link.reply(code);
    const Bytes data = bytesOf(3000, 0);
    EXPECT_EQ(upload(link, 133, 0, nullptr, 0, data.data(), 3000), c.expected);
    EXPECT_EQ(link.packets().size(), c.packetsSent);
  }
}

TEST(Upload, ProgressBeforeEachPieceAndCancel) {
  struct Case {
    bool countPiece;
    std::vector<std::pair<int32_t, int32_t>> reports;
  };
  // With countPiece the reports are 100 + 2040, 100 + 4080 and 100 + 5000; without it each is 100
  // plus the bytes already sent, so the first piece repeats the opening's 100.
  const Case cases[] = {
      {true, {{5000, 100}, {5000, 2140}, {5000, 4180}, {5000, 5100}}},
      {false, {{5000, 100}, {5000, 100}, {5000, 2140}, {5000, 4180}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.countPiece);
    ScriptedLink link;
    ProgressLog::reset(&link);
    for (int i = 0; i < 4; ++i) link.reply(kReplyDone);
    const Bytes data = bytesOf(5000, 0);
    // Offset 100 shifts every report, and the opening report (5000, 100) comes first in both
    // cases.
    ASSERT_EQ(upload(link, 103, 1, nullptr, 0, data.data(), 5000,
                     UploadReport{ProgressLog::callback, 5000, 100, c.countPiece}),
              LOADER_OK);
    EXPECT_EQ(ProgressLog::pairs(), c.reports);
  }
}

}  // namespace
}  // namespace modhaul
