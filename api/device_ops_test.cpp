/*
 * Checks the device-operation entry points against a ScriptedLink that the DeviceOps fixture
 * installs as the session link. Each test queues replies with link.reply, calls a loader function,
 * and compares the returned status, the packets recorded in link.sent (split by packets() or
 * listed by codes()) and the count of prepares. The expected statuses fix how reply codes map: 100
 * gives LOADER_OK, 105 LOADER_INVALID_HANDLE, 106 LOADER_FILESYSTEM_FULL, 113
 * LOADER_UNKNOWN_REQUEST (or the WAF fallback), and a missing or short reply LOADER_TIMEOUT. The
 * DeviceOpsDisconnected tests install no link and expect every call to stop at
 * LOADER_NOT_CONNECTED.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "api/modhaul.h"
#include "api/testing/scripted_link.h"

namespace modhaul {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using namespace modhaul::testing;

class DeviceOps : public ::testing::Test {
 protected:
  ScriptedLink link;
  // Declared after link, so the link exists before it is installed and is uninstalled before it is
  // destroyed.
  ScopedSessionLink installed{&link};
};

// ---- Requests without a result --------------------------------------------

TEST_F(DeviceOps, SimpleRequestsSendTheirCodeAndPayload) {
  // name labels failures through SCOPED_TRACE; code and payload are what the single request packet
  // must carry.
  struct Case {
    const char* name;
    std::function<LoaderStatus()> call;
    uint8_t code;
    Bytes payload;
  };
  const Case cases[] = {
      {"clear event log", [] { return loaderClearEventLog(); }, 136, {}},
      {"set time", [] { return loaderSetTime(0x01020304); }, 124, {1, 2, 3, 4}},
      {"reset to factory", [] { return loaderResetToFactory(); }, 145, {}},
      {"debug mode on", [] { return loaderDebugMode(7); }, 112, {1}},
      {"debug mode off", [] { return loaderDebugMode(0); }, 112, {0}},
      {"recover flash", [] { return loaderRecoverFlash(-1); }, 137, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"log stack traces", [] { return loaderLogStackTraces(); }, 142, {}},
      {"delete persistent store", [] { return loaderDeletePersistentStore(); }, 107, {}},
      {"supports hot swap", [] { return loaderSupportsHotSwap(); }, 150, {0, 0}},
      {"purge stream", [] { return loaderPurgeOTASLStream("ab"); }, 139, {'a', 'b', 0}},
      {"set stream state", [] { return loaderSetOTASLState(2); }, 140, {0, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each operation is run once per reply code: 100 must give LOADER_OK, 113
    // LOADER_UNKNOWN_REQUEST and 117 LOADER_PENDING, so the status comes straight from the reply.
    for (uint8_t replyCode : {uint8_t{100}, uint8_t{113}, uint8_t{117}}) {
      // The link outlives every iteration, so its record of sent bytes and prepares is cleared
      // before each run.
      link.sent.clear();
      link.prepares = 0;
      link.reply(replyCode);
      const LoaderStatus expected = replyCode == 100 ? LOADER_OK : replyCode == 113 ? LOADER_UNKNOWN_REQUEST : LOADER_PENDING;
      EXPECT_EQ(c.call(), expected);
      const auto packets = link.packets();
      ASSERT_EQ(packets.size(), 1u);
      EXPECT_EQ(packets[0].first, header(c.code, 0, static_cast<uint16_t>(c.payload.size())));
      EXPECT_EQ(packets[0].second, c.payload);
      // One prepare per request, even when the reply reports a failure.
      EXPECT_EQ(link.prepares, 1);
    }
    // Nothing is queued here, so the call finds no reply and must time out.
    link.sent.clear();
    EXPECT_EQ(c.call(), LOADER_TIMEOUT);  // no reply
  }
}

TEST(DeviceOpsDisconnected, EveryOperationGivesOne) {
  // Every argument is valid, so only the missing link can explain the status.
  DeviceInfo info{};
  uint32_t length = 0;
  int32_t count = 0;
  char text[8];
  ScreenInfo screen{};
  uint8_t buffer[8];
  EXPECT_EQ(loaderGetDeviceInfo(&info), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderGetOSMetrics(buffer, 8, &length), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderGetEventLogSize(&count), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderGetEventLogEntry(0, text, 8), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderActivateWAFs(-1), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderForcePendingUpdates(text, 8), LOADER_NOT_CONNECTED);
  // "bogus" would be refused as a screen name, yet the missing link is reported first.
  EXPECT_EQ(loaderScreenDump("bogus", &screen, buffer, 8, nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderNvStoreDump(&length, buffer, 8, nullptr), LOADER_NOT_CONNECTED);
  // The directory does not exist, but the dump checks the link before it opens the file.
  EXPECT_EQ(loaderJavaDump("/nonexistent/dir/dump"), LOADER_NOT_CONNECTED);
}

// Disconnected, the link is checked before the arguments, which are never
// touched: null pointers give 1 as well, not 22.
TEST(DeviceOpsDisconnected, NullArgumentsGiveOneToo) {
  EXPECT_EQ(loaderGetDeviceInfo(nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderGetOSMetrics(nullptr, 8, nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderGetBootromMetrics(nullptr, 8, nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderGetEventLogSize(nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderGetEventLogEntry(0, nullptr, 8), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderForcePendingUpdates(nullptr, 8), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderPurgeOTASLStream(nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderScreenDump(nullptr, nullptr, nullptr, 8, nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderNvStoreDump(nullptr, nullptr, 8, nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderJavaDump(nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderSaveModule(1, nullptr, nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderGetModuleHandles(nullptr, 8, nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderGetModuleSiblingHandles(1, nullptr, 8, nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderGetModuleDependencies(1, nullptr, 8), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderGetModuleGroupHandles(nullptr, 8, nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderGetModuleGroupHandle(nullptr, nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderGetModuleGroup(1, nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderPutModuleGroup(nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderReplaceModuleGroup(nullptr), LOADER_NOT_CONNECTED);
}

// ---- Device information ---------------------------------------------------

Bytes deviceInfoReply(size_t length) {
  // Builds ten words, word n being 0x11111111 times n, then cuts the reply to length: 20 bytes
  // ends with radioId 0x55555555, 24 adds vendorId 0x66666666.
  Bytes b;
  for (uint32_t word = 1; b.size() < 40; ++word) {
    // Word 7 is 5 instead, so the 28-byte case proves a nonzero flag reads as 0xFFFFFFFF rather
    // than being copied.
    const Bytes w = be32(word == 7 ? 0x00000005 : 0x11111111u * word);
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(length);
  return b;
}

TEST_F(DeviceOps, DeviceInfoByReplyLength) {
  struct Case {
    size_t length;
    uint32_t radioId;
    int32_t vendorId;
    uint32_t activeWafs;
    uint32_t trailingValue;
  };
  // Each row adds one word to the reply; fields past its end come out 0, except vendorId at -2.
  const Case cases[] = {
      {16, 0, -2, 0, 0},
      {20, 0x55555555, -2, 0, 0},
      {24, 0x55555555, 0x66666666, 0, 0},
      {28, 0x55555555, 0x66666666, 0xFFFFFFFF, 0},  // bytes 24..27 hold 5
      {32, 0x55555555, 0x66666666, 0x88888888, 0},
      {36, 0x55555555, 0x66666666, 0x88888888, 0x99999999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    link.reply(100, deviceInfoReply(c.length));
    DeviceInfo info;
    // Filled with 0xEE so a field the call failed to write would show.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(loaderGetDeviceInfo(&info), LOADER_OK);
    EXPECT_EQ(info.hardwareId, 0x11111111u);
    EXPECT_EQ(info.pin, 0x22222222u);
    EXPECT_EQ(info.osVersion, 0x33333333u);
    EXPECT_EQ(info.vmVersion, 0x44444444u);
    EXPECT_EQ(info.radioId, c.radioId);
    EXPECT_EQ(info.vendorId, c.vendorId);
    EXPECT_EQ(info.activeWafs, c.activeWafs);
    EXPECT_EQ(info.trailingValue, c.trailingValue);
  }
  // The request itself is a bare header with code 113.
  EXPECT_EQ(link.sent.back(), header(113));
}

TEST_F(DeviceOps, DeviceInfoLeavesRecordOnFailure) {
  // An error reply (106) and a reply one byte short of the 16 required must both fail without
  // touching the record.
  for (auto script : {std::function<void()>([&] { link.reply(106); }),
                      std::function<void()>([&] { link.reply(100, deviceInfoReply(15)); })}) {
    script();
    DeviceInfo info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_NE(loaderGetDeviceInfo(&info), LOADER_OK);
    EXPECT_EQ(info.pin, 0xEEEEEEEEu);
  }
}

// ---- Metrics, event log, pending updates -----------------------------------

TEST_F(DeviceOps, MetricsCopyOrReportTheLength) {
  // Both metrics calls share one path and differ only in the request code, 120 and 121, checked at
  // the end.
  for (auto call : {loaderGetOSMetrics, loaderGetBootromMetrics}) {
    uint8_t buffer[4] = {};
    uint32_t length = 0;
    link.reply(100, {1, 2, 3, 4});
    ASSERT_EQ(call(buffer, 4, &length), LOADER_OK);
    EXPECT_EQ(length, 4u);
    EXPECT_THAT(Bytes(buffer, buffer + 4), ElementsAre(1, 2, 3, 4));

    link.reply(100, {1, 2, 3, 4, 5});
    EXPECT_EQ(call(buffer, 4, &length), LOADER_BUFFER_TOO_SMALL);
    // The length is reported even when the copy is refused.
    EXPECT_EQ(length, 5u);
  }
  EXPECT_THAT(link.codes(), ElementsAre(120, 120, 121, 121));
}

// A caller may ask for the length alone (no buffer, size 0); an empty reply
// then copies nothing through the null buffer.
TEST_F(DeviceOps, MetricsWithoutBuffer) {
  // Starts nonzero so the test sees the empty reply's length written as 0.
  uint32_t length = 7;
  link.reply(100);
  ASSERT_EQ(loaderGetOSMetrics(nullptr, 0, &length), LOADER_OK);
  EXPECT_EQ(length, 0u);
  link.reply(100, {1});
  // One byte against a zero-size buffer is too small, and the needed length still arrives.
  EXPECT_EQ(loaderGetBootromMetrics(nullptr, 0, &length), LOADER_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 1u);
}

TEST_F(DeviceOps, EventLogSize) {
  link.reply(100, be32(42));
  int32_t count = 0;
  ASSERT_EQ(loaderGetEventLogSize(&count), LOADER_OK);
  EXPECT_EQ(count, 42);
  // Three bytes cannot hold the count, and the malformed reply surfaces as LOADER_TIMEOUT.
  link.reply(100, {0, 0, 1});
  EXPECT_EQ(loaderGetEventLogSize(&count), LOADER_TIMEOUT);
}

TEST_F(DeviceOps, EventLogEntry) {
  struct Case {
    const char* name;
    Bytes payload;
    uint32_t bufferSize;
    LoaderStatus expected;
    const char* text;
  };
  // "one byte too long" has 5 characters and needs 6 bytes with the terminator; "longer than what
  // arrived" claims 9 characters but carries 2; the last reply lacks even the 2-byte length.
  const Case cases[] = {
      {"fits with its terminator", cat({be16(4), {'a', 'b', 'c', 'd'}}), 5, LOADER_OK, "abcd"},
      {"one byte too long", cat({be16(5), {'a', 'b', 'c', 'd', 'e'}}), 5, LOADER_TIMEOUT, nullptr},
      {"empty entry", be16(0), 1, LOADER_OK, ""},
      {"longer than what arrived", cat({be16(9), {'a', 'b'}}), 64, LOADER_TIMEOUT, nullptr},
      {"no length at all", {7}, 64, LOADER_TIMEOUT, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.sent.clear();
    link.reply(100, c.payload);
    char buffer[64];
    // Filled with 'x' so a missing terminator would fail the string comparison.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(loaderGetEventLogEntry(0x0102, buffer, c.bufferSize), c.expected);
    if (c.text != nullptr) {
      EXPECT_STREQ(buffer, c.text);
    }
    // Every case sends code 116 with the index 0x0102 as the two bytes 1, 2.
    EXPECT_EQ(link.packets()[0].first, header(116, 0, 2));
    EXPECT_EQ(link.packets()[0].second, Bytes({1, 2}));
  }
}

TEST_F(DeviceOps, ForcePendingUpdates) {
  char buffer[4];
  // An empty answer means nothing was refused; a non-empty one is copied and reported as
  // LOADER_MODULE_REJECTED.
  link.reply(100);
  EXPECT_EQ(loaderForcePendingUpdates(buffer, 4), LOADER_OK);
  EXPECT_STREQ(buffer, "");
  link.reply(100, {'a', 'b', 'c'});
  EXPECT_EQ(loaderForcePendingUpdates(buffer, 4), LOADER_MODULE_REJECTED);
  EXPECT_STREQ(buffer, "abc");
  link.reply(100, {'a', 'b', 'c', 'd'});
  // Four characters and a terminator do not fit four bytes.
  EXPECT_EQ(loaderForcePendingUpdates(buffer, 4), LOADER_BUFFER_TOO_SMALL);
  link.reply(106);
  EXPECT_EQ(loaderForcePendingUpdates(buffer, 4), LOADER_FILESYSTEM_FULL);
  // link.sent is never cleared in this test, so packet 0 is the first call's request: code 149
  // with a 2-byte payload.
  EXPECT_EQ(link.packets()[0].first, header(149, 0, 2));
}

// ---- WAFs -----------------------------------------------------------------

TEST_F(DeviceOps, WafsFallBackToTheOlderRequestAfterUnknownRequest) {
  struct Case {
    LoaderStatus (*call)(int32_t);
    uint8_t code;
    uint8_t legacyValue;
  };
  for (const Case& c : {Case{loaderActivateWAFs, 143, 1}, Case{loaderDeactivateWAFs, 144, 0}}) {
    link.sent.clear();
    link.prepares = 0;
    // 113 to the mask request triggers the fallback, code 129 with 1 or 0, whose 106 reply becomes
    // the result.
    link.reply(113).reply(106);
    EXPECT_EQ(c.call(0x00000F0F), LOADER_FILESYSTEM_FULL);
    const auto packets = link.packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].first, header(c.code, 0, 4));
    EXPECT_EQ(packets[0].second, be32(0xF0F));
    EXPECT_EQ(packets[1].first, header(129, 0, 4));
    EXPECT_EQ(packets[1].second, be32(c.legacyValue));
    // Both packets share one prepare.
    EXPECT_EQ(link.prepares, 1);

    link.sent.clear();
    // Any other reply, 105 here, ends the call after one packet.
    link.reply(105);
    EXPECT_EQ(c.call(1), LOADER_INVALID_HANDLE);
    EXPECT_EQ(link.packets().size(), 1u);

    link.reply(113);
    EXPECT_EQ(c.call(1), LOADER_TIMEOUT);  // the second reply is missing
  }
}

// ---- Screen and NV store downloads ---------------------------------------

Bytes screenHeader(uint32_t size) { return cat({be32(size), be16(1), be16(2), be16(3), be16(16)}); }

// screenHeader lays out the 12-byte reply: size as 32 bits, then type, width, height and depth as
// 16 bits each.
TEST_F(DeviceOps, ScreenDumpDownloadsIntoTheBuffer) {
  ProgressLog::reset(&link);
  // The header reply is followed by the screen data in two packets, 3 bytes and then 2, which the
  // download gathers into the buffer.
  link.reply(100, screenHeader(5)).reply(110, {1, 2, 3}).reply(100, {4, 5});
  ScreenInfo info{};
  uint8_t buffer[5];
  ASSERT_EQ(loaderScreenDump("PRIMARY", &info, buffer, 5, ProgressLog::callback), LOADER_OK);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.type, 1);
  EXPECT_EQ(info.width, 2);
  EXPECT_EQ(info.height, 3);
  EXPECT_EQ(info.depth, 16);
  EXPECT_THAT(Bytes(buffer, buffer + 5), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(ProgressLog::pairs(), ElementsAre(Pair(5, 0), Pair(5, 3), Pair(5, 3)));
  const auto packets = link.packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].first, header(135, 0, 4));
  // "PRIMARY" matches case-insensitively and is sent as 1.
  EXPECT_EQ(packets[0].second, be32(1));
  // After the header, the download sends a bare code 104 request.
  EXPECT_EQ(packets[1].first, header(104));
}

TEST_F(DeviceOps, ScreenDumpNamesAndSizes) {
  ScreenInfo info{};
  uint8_t buffer[4];
  // An unknown name is refused before any packet is sent.
  EXPECT_EQ(loaderScreenDump("secondary", &info, buffer, 4, nullptr), LOADER_INVALID_PARAMETER);
  EXPECT_TRUE(link.sent.empty());

  link.reply(100, screenHeader(5));
  EXPECT_EQ(loaderScreenDump("Auxiliary", &info, buffer, 4, nullptr), LOADER_BUFFER_TOO_SMALL);
  // The header is still stored, so the caller learns the size it needs.
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.depth, 16);
  EXPECT_EQ(link.packets().size(), 1u);  // no 104
  EXPECT_EQ(link.packets()[0].second, be32(2));

  link.reply(100, Bytes(11, 0));
  // An 11-byte header is one short of 12 and is refused as malformed (LOADER_TIMEOUT).
  EXPECT_EQ(loaderScreenDump("active", &info, buffer, 4, nullptr), LOADER_TIMEOUT);
}

TEST_F(DeviceOps, NvStoreDump) {
  uint32_t size = 0;
  uint8_t buffer[4];
  link.reply(100, be32(4)).reply(100, {9, 8, 7, 6});
  ASSERT_EQ(loaderNvStoreDump(&size, buffer, 4, nullptr), LOADER_OK);
  EXPECT_EQ(size, 4u);
  EXPECT_THAT(Bytes(buffer, buffer + 4), ElementsAre(9, 8, 7, 6));
  // The size request (146) is followed by the download's 104.
  EXPECT_THAT(link.codes(), ElementsAre(146, 104));

  link.reply(100, be32(5));
  EXPECT_EQ(loaderNvStoreDump(&size, buffer, 4, nullptr), LOADER_BUFFER_TOO_SMALL);
  // As with the screen, the size is reported though the buffer is too small.
  EXPECT_EQ(size, 5u);
}

}  // namespace
}  // namespace modhaul
